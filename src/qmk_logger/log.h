/*
 * Gives callers macros that log events and create spans while putting off work until it is known
 * to be wanted. Both kinds check the level first, then ask about the target (and for spans the
 * name), and build the fields last. The macros for single levels merely fix the level and pass the
 * rest to QMK_EVENT, so a change there reaches all of them. QMK_SPAN has to yield a value, so it
 * wraps the same steps in a lambda that is called on the spot, with an empty Span as the result of
 * either failed check.
 */
#pragma once

// The logging API of every component:
//   QMK_INFO("probe::job", "Job created", qmk_logger::field("job_id", id));
//   qmk_logger::Span span = QMK_SPAN(qmk_logger::Level::Info, "probe", "on_tick",
//                                    qmk_logger::field("tick", n));
//   { auto entered = span.enter(); ... }
// Message and fields are evaluated only when some channel or capture takes the event. Target
// and name may be temporaries: the macros keep them alive by reference for the whole call.

#include <source_location>
#include <string_view>

#include "qmk_logger/detail.h"
#include "qmk_logger/field.h"
#include "qmk_logger/level.h"
#include "qmk_logger/span.h"

// The level is evaluated once; the target is evaluated once too, but only after maybe_enabled
// accepts the level. The interest found for the target is handed on to emit, so it is not worked
// out twice. As arguments may be skipped, they must not carry side effects the program relies on.
// source_location::current() stands in the macro itself so that it records the line of the log
// call. The do-while makes the whole a single statement, which keeps it usable in an if without
// braces that is followed by else.
#define QMK_EVENT(level, target, message, ...)                                                     \
  do {                                                                                             \
    const ::tarnwick::qmk_logger::Level qmk_event_level_ = (level);                                \
    if (::tarnwick::qmk_logger::detail::maybe_enabled(qmk_event_level_)) {                         \
      auto&& qmk_event_target_ = (target);                                                         \
      if (const ::tarnwick::qmk_logger::detail::Interest qmk_event_interest_ =                     \
              ::tarnwick::qmk_logger::detail::event_interest(qmk_event_level_,                     \
                                                             qmk_event_target_)) {                 \
        ::tarnwick::qmk_logger::detail::emit(qmk_event_interest_, qmk_event_level_,                \
                                             qmk_event_target_, ::std::source_location::current(), \
                                             (message)__VA_OPT__(, ) __VA_ARGS__);                 \
      }                                                                                            \
    }                                                                                              \
  } while (false)

// The level is spelled from the global namespace, so the macro works inside any namespace.
// __VA_OPT__ adds the comma only when fields follow, so a call with just a target and a message
// also compiles.
#define QMK_TRACE(target, message, ...) \
  QMK_EVENT(::tarnwick::qmk_logger::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QMK_DEBUG(target, message, ...) \
  QMK_EVENT(::tarnwick::qmk_logger::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QMK_INFO(target, message, ...) \
  QMK_EVENT(::tarnwick::qmk_logger::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QMK_WARN(target, message, ...) \
  QMK_EVENT(::tarnwick::qmk_logger::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QMK_ERROR(target, message, ...) \
  QMK_EVENT(::tarnwick::qmk_logger::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)

// An expression giving a qmk_logger::Span; an empty one when nothing would show it.
#define QMK_SPAN(level, target, name, ...)                                                         \
  ([&]() -> ::tarnwick::qmk_logger::Span {                                                         \
    const ::tarnwick::qmk_logger::Level qmk_span_level_ = (level);                                 \
    if (!::tarnwick::qmk_logger::detail::maybe_span_enabled(qmk_span_level_))                      \
      return ::tarnwick::qmk_logger::Span{};                                                       \
    auto&& qmk_span_target_ = (target);                                                            \
    auto&& qmk_span_name_ = (name);                                                                \
    if (!::tarnwick::qmk_logger::detail::span_interest(qmk_span_level_, qmk_span_target_,          \
                                                       qmk_span_name_)) {                          \
      return ::tarnwick::qmk_logger::Span{};                                                       \
    }                                                                                              \
    return ::tarnwick::qmk_logger::detail::span(qmk_span_level_, qmk_span_target_, qmk_span_name_, \
                                                ::std::source_location::current() __VA_OPT__(, )   \
                                                    __VA_ARGS__);                                  \
  }())
