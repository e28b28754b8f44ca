#include "transport/tls_session.h"

#include <algorithm>
#include <array>
#include <climits>
#include <utility>

namespace QZ {
namespace {

constexpr size_t kRecordSize = SSL3_RT_MAX_PLAIN_LENGTH;
/// How much goes to or comes from the lower layer in one call, and so the most that a session holds.
constexpr size_t kBatchSize = 4 * kRecordSize;
constexpr size_t kMaxWriteSize = INT_MAX - kBatchSize;

/// Cuts a gathered write into full records, so that many small buffers do not cost one record each.
class RecordCutter {
 public:
  explicit RecordCutter(std::span<const ConstBuffer> buffers) : buffers_(buffers) {}

  /// Empty at the end. Valid until the next call.
  std::string_view Next() {
    if (!Refill()) return {};
    if (current_.size() >= kRecordSize || buffers_.empty()) return Take(kRecordSize);
    size_t size = 0;
    while (size < kRecordSize && Refill())
      size += Take(kRecordSize - size).copy(&joined_[size], kRecordSize - size);
    return {joined_.data(), size};
  }

 private:
  bool Refill() {
    for (; current_.empty() && !buffers_.empty(); buffers_ = buffers_.subspan(1)) {
      current_ = {static_cast<const char*>(buffers_.front().data), buffers_.front().size};
    }
    return !current_.empty();
  }

  std::string_view Take(size_t most) {
    const std::string_view taken = current_.substr(0, most);
    current_.remove_prefix(taken.size());
    return taken;
  }

  std::span<const ConstBuffer> buffers_;
  std::string_view current_;
  std::array<char, kRecordSize> joined_;
};

}  // namespace

std::unique_ptr<TlsSession> TlsSession::Start(SslPointer ssl, std::unique_ptr<ByteStream> lower) {
  std::unique_ptr<TlsSession> session(new TlsSession(std::move(ssl), std::move(lower)));
  if (session->received_ == nullptr || session->produced_ == nullptr) return nullptr;
  session->ContinueHandshake();
  return session->ended_ ? nullptr : std::move(session);
}

TlsSession::TlsSession(SslPointer ssl, std::unique_ptr<ByteStream> lower)
    : lower_(std::move(lower)),
      ssl_(std::move(ssl)),
      received_(api_.BIO_new(api_.BIO_s_mem())),
      produced_(api_.BIO_new(api_.BIO_s_mem())) {
  api_.SSL_set_bio(ssl_.get(), received_, produced_);
}

TlsSession::~TlsSession() {
  if (IsHandshaking()) return;
  api_.SSL_shutdown(ssl_.get());
  api_.ERR_clear_error();
  Flush();
}

int TlsSession::Read(void* buffer, size_t size) {
  size = std::min<size_t>(size, INT_MAX);
  size_t count = Decrypt(static_cast<char*>(buffer), size);
  // One pull at most: a peer that sends endless records without data must not hold the thread.
  if (count == 0 && PullRecords()) count = Decrypt(static_cast<char*>(buffer), size);
  Flush();  // Reading drives the handshake, which has things to say. A failure will show in the next write.
  return count == 0 && ended_ ? kLost : static_cast<int>(count);
}

int TlsSession::Write(std::span<const ConstBuffer> buffers) {
  if (IsHandshaking()) ContinueHandshake();
  if (ended_ || !Flush()) return kLost;
  if (IsHandshaking()) return 0;

  RecordCutter records(buffers);
  size_t taken = 0;
  for (bool more = true; more && !HasBufferedOutput() && taken < kMaxWriteSize;) {
    for (size_t i = 0; more && i < kBatchSize / kRecordSize; ++i) {
      const std::string_view record = records.Next();
      more = !record.empty();
      if (more && !Encrypt(record)) return kLost;
      taken += record.size();
    }
    if (!Flush()) return kLost;
  }
  return static_cast<int>(taken);
}

bool TlsSession::Flush() {
  if (const size_t count = api_.BIO_ctrl_pending(produced_); count > 0) {
    unsent_.resize(unsent_.size() + count);
    api_.BIO_read(produced_, &unsent_[unsent_.size() - count], static_cast<int>(count));
  }
  if (unsent_.empty()) return lower_->Flush();

  const ConstBuffer buffer{unsent_.data(), unsent_.size()};
  const int taken = lower_->Write({&buffer, 1});
  unsent_.erase(0, taken == kLost ? unsent_.size() : taken);
  return taken != kLost;
}

bool TlsSession::HasBufferedInput() const {
  // The end counts as input: the records that announced it are no longer in the descriptor.
  return ended_ || api_.SSL_pending(ssl_.get()) > 0 || api_.BIO_ctrl_pending(received_) > 0 ||
         lower_->HasBufferedInput();
}

bool TlsSession::HasBufferedOutput() const { return !unsent_.empty() || lower_->HasBufferedOutput(); }

bool TlsSession::IsHandshaking() const { return api_.SSL_is_init_finished(ssl_.get()) == 0; }

void TlsSession::ContinueHandshake() {
  PullRecords();
  if (ended_) return;
  api_.ERR_clear_error();
  if (const int result = api_.SSL_do_handshake(ssl_.get()); result != 1) NoteFailure(result);
  if (!Flush()) ended_ = true;
}

/// Fills `buffer` from the records received so far.
size_t TlsSession::Decrypt(char* buffer, size_t size) {
  size_t count = 0;
  while (count < size && !ended_) {
    api_.ERR_clear_error();
    const int result = api_.SSL_read(ssl_.get(), buffer + count, static_cast<int>(size - count));
    if (result <= 0) {
      NoteFailure(result);
      break;
    }
    count += result;
  }
  return count;
}

bool TlsSession::Encrypt(std::string_view bytes) {
  api_.ERR_clear_error();
  if (api_.SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) <= 0) ended_ = true;
  return !ended_;
}

/// Moves bytes from the lower layer to OpenSSL, and tells whether there were any.
bool TlsSession::PullRecords() {
  if (ended_) return false;
  std::array<char, kBatchSize> records;
  const int count = lower_->Read(records.data(), records.size());
  ended_ = count == kLost || (count > 0 && api_.BIO_write(received_, records.data(), count) != count);
  return count > 0;
}

/// Having to wait for the peer is the only failure that passes.
void TlsSession::NoteFailure(int result) {
  if (api_.SSL_get_error(ssl_.get(), result) != SSL_ERROR_WANT_READ) ended_ = true;
}

}  // namespace QZ
