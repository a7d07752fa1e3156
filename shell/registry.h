#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"

namespace quillnet::shell {

using json = nlohmann::json;

// A bound method as the shell calls it: the page's arguments as a JSON array in, the JSON result
// or the method's own error out.
using Method = std::function<Result<json>(const json& args)>;

namespace detail {

template <typename T>
struct ArgTraits;

// What an argument of each declared type accepts. Conversion is strict: no text is read as a
// number, no fraction as an integer, nothing out of range is narrowed.
template <>
struct ArgTraits<std::string> {
  static constexpr const char* kExpected = "text";
  static std::optional<std::string> from(const json& v) {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
  }
};

template <>
struct ArgTraits<bool> {
  static constexpr const char* kExpected = "a boolean";
  static std::optional<bool> from(const json& v) {
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
  }
};

template <>
struct ArgTraits<double> {
  static constexpr const char* kExpected = "a number";
  static std::optional<double> from(const json& v) {
    if (!v.is_number()) return std::nullopt;
    return v.get<double>();
  }
};

template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct ArgTraits<T> {
  static constexpr const char* kExpected =
      std::is_same_v<T, std::uint8_t> ? "an integer from 0 to 255" : "an integer";
  static std::optional<T> from(const json& v) {
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
      return static_cast<T>(n);
    }
    if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (n < 0) return std::nullopt;
      }
      if (std::cmp_less(n, std::numeric_limits<T>::min()) ||
          std::cmp_greater(n, std::numeric_limits<T>::max())) {
        return std::nullopt;
      }
      return static_cast<T>(n);
    }
    // JavaScript has one number type: 3.0 arrives as a float but is a whole number.
    if (v.is_number_float()) {
      double d = v.get<double>();
      if (!(d >= -9.2e18 && d <= 9.2e18)) return std::nullopt;
      if (d != static_cast<double>(static_cast<std::int64_t>(d))) return std::nullopt;
      json whole = static_cast<std::int64_t>(d);
      return from(whole);
    }
    return std::nullopt;
  }
};

template <typename T>
struct ArgTraits<std::optional<T>> {
  static constexpr const char* kExpected = ArgTraits<T>::kExpected;
  static std::optional<std::optional<T>> from(const json& v) {
    if (v.is_null()) return std::optional<T>();
    auto inner = ArgTraits<T>::from(v);
    if (!inner) return std::nullopt;
    return std::optional<T>(std::move(*inner));
  }
};

template <typename T>
struct ArgTraits<std::vector<T>> {
  static constexpr const char* kExpected = "a list";
  static std::optional<std::vector<T>> from(const json& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto converted = ArgTraits<T>::from(item);
      if (!converted) return std::nullopt;
      out.push_back(std::move(*converted));
    }
    return out;
  }
};

template <typename T>
json resultJson(T&& value) {
  json j = std::forward<T>(value);
  return j;
}

// Turns what a method returns into the page's result: nothing and Status become null, an
// error stays the method's own error.
template <typename R>
struct ReturnTraits {
  template <typename F>
  static Result<json> call(F&& f) {
    return resultJson(f());
  }
};

template <>
struct ReturnTraits<void> {
  template <typename F>
  static Result<json> call(F&& f) {
    f();
    return json(nullptr);
  }
};

template <>
struct ReturnTraits<Status> {
  template <typename F>
  static Result<json> call(F&& f) {
    Status s = f();
    if (!s) return s.error();
    return json(nullptr);
  }
};

template <typename T>
struct ReturnTraits<Result<T>> {
  template <typename F>
  static Result<json> call(F&& f) {
    Result<T> r = f();
    if (!r) return r.error();
    return resultJson(std::move(r).value());
  }
};

template <typename... A>
using Args = std::tuple<std::remove_cvref_t<A>...>;

// Converts every argument or names the first one that does not fit.
template <typename Tuple, std::size_t... I>
std::optional<Error> convertArgs(std::string_view name, const json& args, Tuple& out,
                                 std::index_sequence<I...>) {
  std::optional<Error> failure;
  [[maybe_unused]] auto one = [&](auto index, auto& slot) {
    if (failure) return;
    using T = std::remove_cvref_t<decltype(slot)>;
    auto converted = ArgTraits<T>::from(args[index]);
    if (!converted) {
      failure = errorf("{}: argument {}: expected {}", name, index + 1, ArgTraits<T>::kExpected);
      return;
    }
    slot = std::move(*converted);
  };
  (one(I, std::get<I>(out)), ...);
  return failure;
}

template <typename R, typename... A>
Method makeMethod(std::string name, std::function<R(A...)> fn) {
  return [name = std::move(name), fn = std::move(fn)](const json& args) -> Result<json> {
    if (!args.is_array() || args.size() != sizeof...(A)) {
      return errorf("{}: expected {} argument{}, got {}", name, sizeof...(A),
                    sizeof...(A) == 1 ? "" : "s", args.is_array() ? args.size() : 0);
    }
    Args<A...> values;
    if (auto failure = convertArgs(name, args, values, std::index_sequence_for<A...>{})) {
      return *failure;
    }
    return ReturnTraits<R>::call([&]() -> R {
      return std::apply([&](auto&... a) -> R { return fn(std::move(a)...); }, values);
    });
  };
}

}  // namespace detail

// The bound objects: object name -> method name -> method. Filled before the shell runs and read
// only afterwards, so calls may come from any thread.
class Registry {
 public:
  // Registers an object with no methods (it is bound but exposes nothing to the page).
  void addObject(const std::string& object) { objects_[object]; }

  // Binds a member function of `target`; `target` must outlive every call.
  template <typename C, typename R, typename... A>
  void bind(const std::string& object, const std::string& method, C* target, R (C::*fn)(A...)) {
    bindFn(object, method, std::function<R(A...)>([target, fn](A... a) -> R {
             return (target->*fn)(std::forward<A>(a)...);
           }));
  }

  template <typename C, typename R, typename... A>
  void bind(const std::string& object, const std::string& method, const C* target,
            R (C::*fn)(A...) const) {
    bindFn(object, method, std::function<R(A...)>([target, fn](A... a) -> R {
             return (target->*fn)(std::forward<A>(a)...);
           }));
  }

  // Binds any callable with declared parameter types.
  template <typename R, typename... A>
  void bindFn(const std::string& object, const std::string& method, std::function<R(A...)> fn) {
    objects_[object][method] = detail::makeMethod(object + "." + method, std::move(fn));
  }

  // Runs a method on the calling thread. Names that are not bound and arguments that do not
  // convert are refused here without calling the method.
  Result<json> call(std::string_view object, std::string_view method, const json& args) const;

  bool has(std::string_view object, std::string_view method) const;
  // Bound object names, in name order.
  std::vector<std::string> objects() const;

 private:
  std::map<std::string, std::map<std::string, Method, std::less<>>, std::less<>> objects_;
};

}  // namespace quillnet::shell
