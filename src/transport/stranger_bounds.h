#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

/// What a stranger may make a process hold, in one place: a stranger is a peer of a WebSocket port, of the
/// authentication node or of a parallel-socket listener, who speaks for no operator. Each bound names the
/// room that keeps it and why it has its size; the rooms take their bounds from here, so that what the
/// README and docs/architecture.md say of them is what the code does. A bound that strangers share is kept
/// once per process, whatever the number of engines, gates or listeners in it.
namespace QZ::StrangerBounds {

// Descriptors.

/// A fraction of the soft limit of descriptors is kept from strangers, a quarter: the trusted ports, shared
/// memory, outgoing connections, files and launches keep using it while strangers hold all that they may.
/// Kept by `strangerDescriptors()`, a `ConnectionQuota`, per process.
inline constexpr std::size_t kReservedDescriptorsDivisor = 4;
/// One address (an IPv6 one by its /64) may hold a quarter of the strangers' part: thousands of pages behind
/// one address still come in, and four addresses are needed to take all of it. Kept by the same quota.
inline constexpr std::size_t kDescriptorSharesPerAddress = 4;
/// A crowd is refused many times a second, and mostly for the same reason: a listener says why at most once
/// in this time, with the count of those it did not tell. Kept by `Acceptor`, per listener.
inline constexpr std::chrono::seconds kRefusalReportPeriod{1};

// Idle peers, the upgrade and pings.

/// A browser finishes TLS, if any, and sends its whole request at once, right after it has connected: even
/// across a slow link that takes a few round trips. The deadline covers both, since TLS is shaken hands
/// within the upgrade. A connection that has said less by then costs a descriptor for nothing, and
/// thousands of them would take the process's last. Kept by `WebSocketListener`, per connection.
inline constexpr std::chrono::seconds kUpgradeDeadline{10};
/// The head of an upgrade request, or of any HTTP answer that we read: far more than a browser's request
/// with its cookies. Kept by `HttpHeadReader`, per connection.
inline constexpr std::size_t kHttpHeadBytes = 8191;
/// Browsers answer a ping at once, and so does our own client; one that is behind a backlog of output is
/// not pinged until that has gone. A page whose pong waits behind the frame that it is sending shows that it
/// lives by the bytes of that frame, however slow its link. A peer that holds a connection and sends
/// nothing is closed between one and two of these after it has upgraded. Kept by `WebSocketListener`, per
/// connection.
inline constexpr std::chrono::seconds kPingPeriod{20};

// What it sends: frames.

/// The address space that a stranger's announced length reserves ahead of what has arrived: its budget
/// counts what its unfinished message has received, and its buffer grows with what arrives, to at most
/// twice that and this much, so that a crowd of strangers in the middle of their messages does not hold far
/// more than they have sent. Kept by `FrameDecoder`, per connection.
inline constexpr std::size_t kReservationAheadBytes = 16 * 1024;

// What it sends: messages.

/// The longest text that the hypervisor takes from a WebSocket peer: far more than any request of a page.
/// A peer that sends a longer one, however it packs it, loses its connection before it takes more memory
/// than that. Kept by `MessageRouter` and the hypervisor's `WebSocketPort`, per connection. At a worker, a
/// stranger's message is bounded by `kUnfinishedBytes`, kept by `NodeWebSocket`.
inline constexpr std::size_t kHypervisorTextBytes = 65536;
/// The longest pool name that a peer may introduce itself with: that of a node. A pool made for a peer's
/// name lasts as long as the last peer of it. Kept by `Selections`, per name.
inline constexpr std::size_t kPeerPoolNameBytes = 1024;
/// What the on-disconnection messages of a WebSocket peer may keep until its connection ends: beyond it they
/// are dropped, so that a stranger may not fill our memory for the life of its connection. Kept by
/// `PreQueue`, per connection.
inline constexpr std::size_t kOnDisconnectionBytes = 1024 * 1024;

// What it sends: unfinished messages.

/// What the unfinished messages of all the strangers of a process may hold together. Many times the largest
/// compressed message that a page is known to send, so that strangers who fill the rest from fewer than 13
/// addresses hold more than it does on each of them, and lose first. Kept by `StrangerBudget::OfProcess`,
/// per process.
inline constexpr std::size_t kUnfinishedBytes = std::size_t{128} << 20;
/// The most that a message of a common size holds: more than the largest compressed message that a page is
/// known to send, once inflated. Beyond it, the largest of an address goes first. Kept by the same budget.
inline constexpr std::size_t kCommonMessageBytes = std::size_t{16} << 20;

// What it sends: joint input.

/// What one stranger has sent and that waits to be dispatched before its reading is paused, resumed below
/// half of it. Little, since what it asks for may be answered at many times its size while its reading is
/// paused. Kept by `Client`, per connection.
inline constexpr std::int64_t kUndispatchedBytes = std::int64_t{256} << 10;
/// The same for all strangers of a process together, past which they are held back between two of their
/// messages until the dispatch has taken it under half: some tens of the largest messages that a stranger
/// may send, far below what the process may hold. Kept by `Client::Crowd`, per process.
inline constexpr std::int64_t kCrowdUndispatchedBytes = std::int64_t{16} << 20;

// What waits for it: output per peer.

/// A stranger for which more than this waits, counting what each message costs besides its payload, is
/// behind, and is read no further until less than half of it waits. Kept by `Outputs`, per connection.
inline constexpr std::size_t kBehindBytes = std::size_t{1} << 20;
/// A peer of the hypervisor that asks and never reads is given up once this much waits for it, far above
/// the largest document that a monitoring page is sent. Kept by the hypervisor's `WebSocketPort`, per
/// connection.
inline constexpr std::size_t kHypervisorBacklogBytes = std::size_t{16} << 20;

// What waits for it: documents.

/// A stranger for which this much waits is made no document: enough for a page that asks several questions
/// at once, and an attack by hundreds of strangers costs the compute thread that much for each of them.
/// Kept by `StrangerDocuments`, per connection.
inline constexpr std::size_t kDocumentWaitingBytes = 256 * 1024;
/// The connections of one source address that may have more than that unread at once, besides the one that
/// asks: pages of one machine read what they asked for, and an honest one waits no longer than its
/// neighbours take to read. Kept by `StrangerDocuments`, per address.
inline constexpr std::size_t kUnreadDocumentsPerAddress = 2;
/// How long a source is made no document for a newcomer after one of its connections was given up with a
/// document unread: a crowd whose members are given up one after the other would otherwise have one made
/// for each of them in turn. A page that reads, or that leaves, frees its place at once. Kept by
/// `StrangerDocuments`, per address.
inline constexpr std::chrono::seconds kDocumentPauseAfterGivenUp{1};

// Reports: quoting.

/// How much of a stranger's message a report quotes, made printable. Kept by `ErrorReporter::QuoteStranger`
/// at the hypervisor and by `AuthenticationGate` at a guarded node, per report.
inline constexpr std::size_t kQuotedBytes = 256;

// Reports: the hypervisor's error history.

/// The entries that the history keeps. Every reader of the history is sent all of it. Kept by
/// `ErrorHistory`, per hypervisor.
inline constexpr std::size_t kHistoryEntries = 1000;
/// The text that the history keeps at most; beyond it the oldest entries go, though the newest always stays.
/// Kept by `ErrorHistory`, per hypervisor.
inline constexpr std::size_t kHistoryBytes = std::size_t{1} << 20;
/// A report of a stranger's doing is kept printable and cut to this, plus a mark that says it was cut, on
/// the console and in the history, so that strangers cannot make the history costly to read. Kept by
/// `ErrorHistory` and `ErrorReporter`, per report.
inline constexpr std::size_t kHistoryStrangerTextBytes = 1024;
/// Beyond this many entries of strangers, a stranger's new entry takes the place of their oldest one, so
/// that strangers cannot push the hypervisor's own errors out of the history. Kept by `ErrorHistory`, per
/// hypervisor.
inline constexpr std::size_t kHistoryStrangerEntries = kHistoryEntries / 2;

// Reports: the per-second throttle.

/// Strangers may send much faster than anyone reads, and each report takes a place in the error history: at
/// most this many reports of their doing are written in each `kReportPeriod`, and those held back are told
/// as one line once it is over. Kept by `ReportThrottle`, for the hypervisor's `ErrorReporter` and each
/// `AuthenticationGate`'s `StrangerReports`, per reporter.
inline constexpr std::uint32_t kReportsPerPeriod = 20;
inline constexpr std::chrono::seconds kReportPeriod{1};

// Reports: usage names.

/// A count that would keep a name longer than this is dropped: an honest grid names a few pools and
/// counters for each of its tenants. A trusted reporter may use longer names. Kept by `UsageStatistics`,
/// per hypervisor.
inline constexpr std::size_t kUsageNameBytes = 128;
/// A count that would keep more names than this is dropped: only a runaway trusted reporter reaches it,
/// since strangers may fill only `kUsageNamesForStrangers` of it. Kept by `UsageStatistics`, per hypervisor.
inline constexpr std::size_t kUsageNames = 20'000;
/// A stranger's count adds no name once so many are kept, so that strangers leave the rest of the names to
/// the hypervisor's own counts and to its trusted peers. Kept by `UsageStatistics`, per hypervisor.
inline constexpr std::size_t kUsageNamesForStrangers = kUsageNames / 2;

// Parallel sockets.

/// A sender opens a connection for each piece that it wants under way at once, rarely more than a few tens,
/// and one that opens many in turn may find those it has left still being read; these leave room for
/// several such senders at once. Each connection has a thread of its own. Kept by `ParallelSocketListener`,
/// per listener.
inline constexpr std::uint64_t kParallelConnections = 512;
inline constexpr std::uint64_t kParallelConnectionsPerAddress = 128;
/// A connection that sends nothing for this long is closed; a sender closes its own idle connections well
/// before that. Kept by `ParallelSocketListener`, per connection.
inline constexpr std::chrono::seconds kParallelSilence{60};
/// A sender has a piece under way on each of its connections, and rarely more than a few buffers
/// unfinished; these leave room for many senders at once. A piece that would begin a buffer beyond the
/// count, or take the sizes of the unfinished ones together past the bytes, closes its connection unread.
/// Kept by `IncomingBuffers`, per listener.
inline constexpr std::uint64_t kParallelUnfinishedBuffers = 1024;
inline constexpr std::uint64_t kParallelUnfinishedBytes = std::uint64_t{4} << 30;

// Nodes that strangers declare to a hypervisor.
/// The longest pool name or identifier that a stranger may declare a node with, unless the settings configure
/// that pool: a node's name is that of its pool, and a peer may introduce itself to a node with no longer
/// one. Kept by `NodeLifecycle`, which refuses a longer one with an answer that names the member.
inline constexpr std::size_t kMaxDeclaredNameBytes = 1024;
/// The longest host name, pod name, user name or tenant that a stranger may declare: a host name has at most
/// 253 bytes, and so has a pod's name. Kept by `NodeLifecycle`.
inline constexpr std::size_t kMaxDeclaredIdentityBytes = 256;
/// The longest URL of a listener that a stranger may declare. Kept by `NodeLifecycle` and
/// `ListenDeclarations`.
inline constexpr std::size_t kMaxDeclaredUrlBytes = 2048;
/// What a stranger's vertex is counted for beside its texts: the vertex itself and its places in the indexes
/// of the graph, some 1.5 KiB as measured.
inline constexpr std::size_t kDeclarationOverheadBytes = 2048;
/// How many times each byte of the text of a stranger's declaration counts: its names are kept in the vertex
/// and filed again in the indexes of the graph, its identifier in three of them. Its listener's URL counts
/// once.
inline constexpr std::size_t kDeclarationTextWeight = 2;
/// What the declarations of all strangers of a hypervisor may hold together, their vertices and what waits
/// with them for a login or a registry, counted as above: more than 10,000 pages or web nodes. Kept by
/// `StrangerDeclarations`, which refuses a declaration past it with an answer that says so.
inline constexpr std::size_t kDeclaredBytesOfProcess = std::size_t{32} << 20;
/// What those of one source address (an IPv6 /64) may hold: a quarter, as for descriptors, so that thousands
/// of pages behind one address still declare theirs, and a crowd from one address leaves room for others.
inline constexpr std::size_t kDeclaredBytesOfAddress = kDeclaredBytesOfProcess / 4;
/// What one description of the graph (the "nodes" of a monitoring document) shows of strangers' vertices and
/// of the web clients of nodes: the rest is left out and counted, so that the document that a page asks for
/// stays within a few megabytes however many strangers declare. Kept by the `StrangersShare` of each report
/// that `writeGraphReport` writes.
inline constexpr std::size_t kGraphBytesOfStrangers = std::size_t{4} << 20;

// Logins that wait for remote servers.
/// The CAS validations and registry lookups that may wait for remote servers at once in one process, all
/// gates and nodes together (`ValidationPool`): each holds a thread and a connection to the server, and a
/// stranger who sends bad tickets as fast as he likes keeps that many busy, never more, however many guarded
/// nodes the process hosts.
inline constexpr std::size_t kValidationsAtOnce = 16;
/// A connection's logins that may wait beside the one that runs (`ValidationPool`), which its gate refuses
/// beyond: one login at a time is all that an honest peer needs, and a flood of them on one connection then
/// costs one place.
inline constexpr std::size_t kValidationsWaitingPerConnection = 1;

// Output that waits for strangers.
/// What may wait for all strangers of the process together, queued, in backlogs and held by their
/// transports, all engines together (`Outputs`): past it the stranger that holds the most is given up, so
/// that strangers who ask and never read cannot hold much more of our memory than this between them, however
/// many they are and however many nodes the process hosts; far below what a process may hold, and room for
/// the answers on their way to many pages that read.
inline constexpr std::size_t kStrangersWaitingOutput = std::size_t{16} << 20;

// The compression state that strangers' connections keep between their messages.

/// What the inflaters of the compressed connections of all strangers of a process may keep between two
/// messages, state and window, whatever the number of their connections: the handshake counts it when it
/// agrees to compression, and declines compression past it, so that idle connections that agreed to it cost
/// no more than this. Nothing else of compression stays with a connection: the sending side uses its
/// thread's state. Kept by `compressionStates` for `NodeSocket`.
inline constexpr std::size_t kCompressionStateBytes = std::size_t{32} << 20;
/// One source address may keep a quarter of it: four addresses are needed to spend it, and the pages of
/// another address meanwhile still agree to compression, at least 200 of them with the widest window.
inline constexpr std::size_t kCompressionStateSharesPerAddress = 4;

// Subscriptions of strangers.

/// The topics that one stranger may be subscribed to at one node: an honest subscriber has a handful. Kept
/// by `SubscriptionRegistry`, which refuses a subscription past it as the subscription slot refuses one.
inline constexpr std::size_t kSubscriptionsPerPeer = 256;
/// What one stranger's subscriptions may hold at one node, their topics and entries together: honest topics
/// are short names, and this takes a few hundred of them, or one of 60 KB.
inline constexpr std::size_t kSubscriptionBytesPerPeer = 64 * 1024;
/// What the subscriptions of all strangers may hold in a process, whatever the number of their connections
/// and of its nodes: with thousands of connections, the bound of each would let them hold gigabytes. Kept
/// by `SubscriptionRegistry` through `strangerSubscriptions`.
inline constexpr std::size_t kSubscriptionBytes = std::size_t{16} << 20;
/// One source address may hold a quarter of it, so that the peers of other addresses still subscribe.
inline constexpr std::size_t kSubscriptionSharesPerAddress = 4;

// Selections that strangers leave waiting at a hypervisor.

/// The longest pool name or identifier that a stranger's selection ("id?") may give, unless the settings
/// configure the pool: no stranger may declare a node of a longer one, and a node launched for the
/// selection keeps its identifier after the stranger has gone. Kept by `NodeSelector`, which refuses a
/// longer one as it refuses a selection that it cannot serve.
inline constexpr std::size_t kMaxSelectedNameBytes = kMaxDeclaredNameBytes;
/// The longest command line that a stranger's selection may give its launch. Kept by `NodeSelector`.
inline constexpr std::size_t kMaxSelectedCommandLineBytes = 4096;
/// What a selection that waits is counted for beside its texts: the request, its trace and its places in
/// the queue, some 0.8 KiB as measured.
inline constexpr std::size_t kWaitingSelectionOverheadBytes = 1024;
/// How many times each byte of its pool name, identifier and command line counts: they are copied into
/// the request, its trace, the unique name of the connection asked for and the queue's index, some six
/// times as measured.
inline constexpr std::size_t kWaitingSelectionTextWeight = 6;
/// What the selections of all strangers of a hypervisor that wait for a node may hold together, counted as
/// above: tens of thousands of them, while an honest page has a few under way; the rest of
/// `maxPendingRequests` is left to the trusted peers. Kept by `RequestQueue`, whose selector refuses a
/// selection past it as it refuses one that it cannot serve.
inline constexpr std::size_t kWaitingSelectionBytes = std::size_t{32} << 20;
/// One source address (an IPv6 /64) may hold a quarter of it, as for descriptors.
inline constexpr std::size_t kWaitingSelectionSharesPerAddress = 4;

// One round of reading from a stranger.
/// What the messages that one round of reading takes from a stranger may hold together, each counted with its
/// overhead as its bound on waiting input counts it; besides them, a round may end the message whose frame
/// it was reading, which the budget of unfinished messages counted until then. Kept by NodeSocket, which
/// reads small frames in pieces whose messages cannot pass what is left of the round: 256 KiB of frames of
/// three bytes would be 87,000 messages holding 70 times their bytes, all handed over before the bound on
/// waiting input could stop the reading. What a round may inflate of a compressed message is the stranger's
/// part of `kInflatingPerPass` below.
inline constexpr std::size_t kReadingRound = std::size_t{256} << 10;
/// What the strangers of an I/O thread that inflate in one pass over its ready peers share: sixteen rounds.
/// A crowd of a thousand bombs, each of which may inflate until the budget of unfinished messages gives it
/// up, read one after the other, would inflate hundreds of megabytes before any other peer is read again.
/// Each is given an equal part of it, for as many as inflated in the last pass or have so far in this one,
/// and at most a quarter of it, and reads its compressed bytes in pieces that cannot inflate far past that
/// part; a pass costs a few times this at most. Kept by `ReadingPass`, for `NodeSocket`, per I/O thread.
inline constexpr std::size_t kInflatingPerPass = 16 * kReadingRound;
/// How many of the pieces that a stranger's compressed message is fed to the inflater in (`ReadingPass`) its
/// round reads at once, with the frame headers between them: 16 KiB at most, a kilobyte in a pass over
/// hundreds of peers. A system call for each piece and each header cost an honest page's text, which
/// inflates a few times where a bomb inflates a thousand times and so fills its share only after hundreds of
/// pieces, a quarter of its time. What a round leaves unfed waits with the connection until its next round.
/// Kept by `NodeSocket`, per connection.
inline constexpr std::size_t kReadAheadPieces = 64;

// Messages that wait behind a pending login.

/// What one connection's messages may hold, each with its queueing overhead, while they wait for the verdict
/// on its login; past it the connection is read no further until the verdict, so that TCP makes the peer
/// wait (`LoginHold`, for `AuthenticationGate` and `ConnectionGate`). Nothing is refused for it: the message
/// that passes it is taken whole, whatever its size up to the largest that the port takes from a logged-in
/// peer. Sixteen of the hypervisor's longest texts. What a connection holds so counts, with its unfinished
/// message, in its share of the strangers' budget (`StrangerBudget`), which bounds a crowd of pending logins
/// together.
inline constexpr std::size_t kLoginHoldBytes = std::size_t{1} << 20;

}  // namespace QZ::StrangerBounds
