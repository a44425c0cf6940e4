// A small holder of one callable of a fixed signature: a shared owner of the
// callable, a plain pointer to it and a call trampoline. Copies share the
// callable (they do not copy it), which keeps the holder cheap to pass
// around; calling an empty holder throws std::bad_function_call.
//
// A plain value; calls on copies that share one callable are synchronised
// only as far as the callable synchronises itself.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace kavlo {

template <typename Signature>
class type_erased_function_container;

template <typename R, typename... Args>
class type_erased_function_container<R(Args...)> {
 public:
  type_erased_function_container() = default;

  template <typename F, typename = std::enable_if_t<
                            !std::is_same_v<std::decay_t<F>, type_erased_function_container> &&
                            std::is_invocable_r_v<R, std::decay_t<F>&, Args...>>>
  type_erased_function_container(F&& callable)  // NOLINT: implicit like std::function
      : owner(std::make_shared<std::decay_t<F>>(std::forward<F>(callable))),
        target(owner.get()),
        trampoline(&call<std::decay_t<F>>) {}

  R operator()(Args... args) const {
    if (trampoline == nullptr) throw std::bad_function_call();
    return trampoline(target, std::forward<Args>(args)...);
  }

  explicit operator bool() const noexcept { return trampoline != nullptr; }

 private:
  template <typename F>
  static R call(void* callable, Args... args) {
    return (*static_cast<F*>(callable))(std::forward<Args>(args)...);
  }

  std::shared_ptr<void> owner;
  void* target = nullptr;
  R (*trampoline)(void*, Args...) = nullptr;
};

}  // namespace kavlo
