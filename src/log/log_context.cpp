#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <qz/log/log_context.h>

#include "log/log_context_impl.h"

namespace QZ {
namespace {

/// Holds the default context. Never destroyed: threads and static destructors may log until the very end.
///
/// A context is always released outside the lock, since its destructor may wait for threads that log.
class DefaultLogContextHolder {
 public:
  static DefaultLogContextHolder* Existing() { return existing_.load(std::memory_order_acquire); }

  /// Null for the thread that is running the factory, which must not wait for itself.
  static DefaultLogContextHolder* GetOrCreate() {
    if (auto* holder = Existing()) return holder;
    if (creating_) return nullptr;
    static auto* const holder = Create();
    return holder;
  }

  std::shared_ptr<LogContext> Get() {
    if (replacements_ > 0) return nullptr;
    const std::lock_guard lock(mutex_);
    return current_;
  }

  void Set(std::shared_ptr<LogContext> context) {
    ++replacements_;
    Exchange(std::move(context)).reset();
    --replacements_;
  }

 private:
  static DefaultLogContextHolder* Create() {
    auto* holder = new DefaultLogContextHolder;
    holder->current_ = std::make_shared<LogContext>(RunFactory());
    existing_.store(holder, std::memory_order_release);
    std::atexit([] { Existing()->TearDown(); });
    return holder;
  }

  static std::unique_ptr<LogContextImpl> RunFactory() {
    std::unique_ptr<LogContextImpl> impl;
    creating_ = true;
    try {
      impl = CreateDefaultLogContextImpl();
    } catch (...) {
      // The process runs on without a log.
    }
    creating_ = false;
    return impl;
  }

  std::shared_ptr<LogContext> Exchange(std::shared_ptr<LogContext> context) {
    const std::lock_guard lock(mutex_);
    return std::exchange(current_, std::move(context));
  }

  /// A replacement that never ends, so every later event is dropped. Runs at a normal exit, before the static
  /// objects made before the first event are destroyed, while the threads of the process still run: the
  /// context can still deliver what was raised before.
  void TearDown() {
    ++replacements_;
    const auto last = Exchange(nullptr);
    if (last && last->GetImpl()) last->GetImpl()->Finish();
  }

  static inline std::atomic<DefaultLogContextHolder*> existing_ = nullptr;
  static inline thread_local bool creating_ = false;

  std::atomic<int> replacements_ = 0;
  std::mutex mutex_;
  std::shared_ptr<LogContext> current_;
};

}  // namespace

LogContextImpl::LogContextImpl() = default;
LogContextImpl::~LogContextImpl() = default;

LogContext::LogContext(std::unique_ptr<LogContextImpl>&& impl) : impl_(std::move(impl)) {}
LogContext::~LogContext() = default;

std::shared_ptr<LogContext> LogContext::GetDefaultLogContext() {
  auto* holder = DefaultLogContextHolder::Existing();
  return holder ? holder->Get() : nullptr;
}

std::shared_ptr<LogContext> LogContext::GetOrCreateDefaultLogContext() {
  auto* holder = DefaultLogContextHolder::GetOrCreate();
  return holder ? holder->Get() : nullptr;
}

void LogContext::SetDefaultLogContext(const std::shared_ptr<LogContext>& context) {
  if (auto* holder = DefaultLogContextHolder::GetOrCreate()) holder->Set(context);
}

}  // namespace QZ
