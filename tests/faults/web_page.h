#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/deflate.h"
#include "transport/header_word.h"

// A WebSocket peer written by hand, as a browser or a stranger writes its frames, and the worker that the
// tests of framing and of unfinished messages attack.

namespace QZ::Testing {

class ChildProcess;
class HypervisorProcess;

/// The pool of the worker that serves the role "EchoingWorker".
inline constexpr char kEchoPool[] = "echoing";
/// Requests of the echoing worker: "echo <text>" is answered with <text>; "weigh <bytes>" with the size and
/// the hash of the whole request; "heard?" with all the texts that begin with "bad" that it ever received,
/// each followed by '|'.
inline constexpr std::string_view kEchoQuestion = "echo ";
inline constexpr std::string_view kWeighQuestion = "weigh ";
inline constexpr std::string_view kHeardQuestion = "heard?";
inline constexpr std::string_view kBadPrefix = "bad";

/// What `kWeighQuestion` is answered with for `request`.
std::string weightOf(std::string_view request);

/// A hypervisor with a WebSocket port, and a worker of kEchoPool that answers the requests above on its own
/// WebSocket port.
class EchoingWorker {
 public:
  /// `settings` are the members of its hypervisor's settings; with an "authentication" section, a page has
  /// to log in to the worker with its "setPool". Both processes have `variables` in their environment.
  explicit EchoingWorker(const std::string& settings = {},
                         const std::map<std::string, std::string>& variables = {});
  ~EchoingWorker();
  int Port() const { return port_; }
  int Pid() const;
  HypervisorProcess& Hypervisor() { return *hypervisor_; }

 private:
  std::unique_ptr<HypervisorProcess> hypervisor_;
  std::unique_ptr<ChildProcess> worker_;
  int port_ = 0;
};

class WebPage {
 public:
  struct Options {
    /// The address that the page connects from.
    const char* source = "127.0.0.1";
    /// With an Origin line in the upgrade request, and every frame masked, as a browser does.
    bool browser = true;
    /// Offers permessage-deflate, which must be agreed to.
    bool compression = false;
    /// What it offers then: a browser also lets the other side choose the window that it compresses with.
    const char* offer = "permessage-deflate";
    /// The size of its socket's receive buffer, as a slow link leaves it; the system's own when 0.
    int receiveBuffer = 0;
    /// How many bytes a second its uplink carries, as its writes are paced; as many as loopback takes when 0.
    std::size_t uplinkBytesPerSecond = 0;
  };

  /// Connects to `port` on 127.0.0.1 and upgrades. Throws when that fails.
  WebPage(int port, Options options);
  WebPage(const WebPage&) = delete;
  WebPage& operator=(const WebPage&) = delete;
  ~WebPage();

  /// A frame with that first byte and payload; masked when `masked`.
  static std::string Frame(std::uint8_t firstByte, std::string_view payload, bool masked);
  /// The same, masked as this page masks.
  std::string Frame(std::uint8_t firstByte, std::string_view payload) const {
    return Frame(firstByte, payload, options_.browser);
  }
  /// A frame's payload for a message: its header word, then `text`.
  static std::string MessagePayload(std::string_view text);
  /// The payload of a compressed frame that holds a message of `text`.
  std::string CompressedPayload(std::string_view text);

  /// False when the other side no longer takes what it is sent.
  bool Write(std::string_view bytes);
  /// Whether the other side has closed the connection, whatever it sent before that is still unread here.
  bool IsClosed() const;
  /// Sends a message of `text` with a header of that type, whole, and waits for nothing.
  bool Send(std::string_view text, HeaderType type);
  /// The frame of the next request of `text`, for `Write`, and its number: so that a page can have its
  /// requests ready, and send them right behind another message.
  std::string NextRequest(std::string_view text, std::uint32_t& number);
  /// Reads the answer to the request of that number; throws when none comes, or when another request's
  /// answer comes first.
  std::string AnswerTo(std::uint32_t number);
  /// Sends a request whole and returns its answer; throws when none comes.
  std::string Ask(std::string_view text, bool compressed = false);
  /// The same, in the frames that `frame` makes of the request's payload (its header word, then `text`).
  std::string AskFramed(std::string_view text, const std::function<std::string(std::string_view)>& frame);
  /// Reads until the requests numbered `first` to `last`, which the test has sent itself, have ended, and
  /// returns the last answer to each, in order: empty for one that ended unanswered. Throws when the
  /// connection ends first.
  std::vector<std::string> AnswersTo(std::uint32_t first, std::uint32_t last);
  /// The frame of the next request of `text`, compressed as `Ask` compresses it, for `AskFramed` to send:
  /// so the deflating can be done before the request is timed.
  std::string NextCompressedRequest(std::string_view text);
  /// Waits until the other side has sent something, and reads none of it; false when nothing comes in time.
  bool WaitForInput();
  /// Reads until the other side closes. Its close frame's status; nothing when it sent none, or did not
  /// close.
  std::optional<std::uint16_t> WaitForClose();
  /// The compressed frames that it has received.
  std::size_t CompressedFrames() const { return compressedFrames_; }
  /// Reads until the other side closes, with or without a close frame; false when it does not in time.
  bool WaitUntilClosed();

 private:
  struct Incoming {
    std::uint8_t firstByte = 0;
    std::string payload;
  };
  /// Nothing when the connection has ended.
  std::optional<Incoming> ReadFrame();
  bool WriteAtOnce(std::string_view bytes);
  /// The payload of a message of `text` behind the header `word`.
  static std::string PayloadOf(std::uint64_t word, std::string_view text);
  std::string Answer(std::uint32_t number, bool othersFirst);
  bool ReadExactly(char* out, std::size_t size);

  const Options options_;
  int socket_ = -1;
  std::uint32_t lastRequest_ = 0;
  std::size_t compressedFrames_ = 0;
  std::unique_ptr<Deflater> deflater_;
  std::unique_ptr<Inflater> inflater_;
};

}  // namespace QZ::Testing
