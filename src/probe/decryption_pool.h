#pragma once

// The threads that decrypt the passwords of creates: one per core, taking the work in the order
// it was handed in. The probe applies job requests in order, so the first waiting decryption is
// the one that matters: an elastic pool ran every waiting one at once and shared the cores
// between them, which finished the first one last; here the first is taken first and runs on a
// core of its own. Created on first use and never destroyed; its threads wait without cost.

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "runtime/task.h"

namespace tarnwick::probe {

namespace detail {
struct DecryptionQueue;
}

class DecryptionPool {
 public:
  static DecryptionPool& global();

  template <typename Work>
  auto spawn(Work work) -> runtime::TaskHandle<std::invoke_result_t<Work&>> {
    using R = std::invoke_result_t<Work&>;
    auto completion = std::make_shared<runtime::detail::Completion<R>>();
    runtime::detail::Promise<R> promise(completion, "the decryption threads could not start");
    submit([work = std::move(work), promise = std::move(promise)]() mutable {
      promise.run(std::move(work));
    });
    return runtime::TaskHandle<R>(std::move(completion));
  }

 private:
  explicit DecryptionPool(std::size_t threads);
  void submit(std::move_only_function<void()> job);
  std::shared_ptr<detail::DecryptionQueue> queue_;
};

}  // namespace tarnwick::probe
