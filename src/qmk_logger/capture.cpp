#include "qmk_logger/capture.h"

#include <algorithm>
#include <atomic>

#include "qmk_logger/detail.h"
#include "qmk_logger/line_format.h"

namespace tarnwick::qmk_logger {

namespace {

std::mutex g_registry_mutex;
std::vector<testing::Capture*> g_captures;
// Mirrors the size of g_captures; changed under the registry lock, but read without it so that
// capture_active stays cheap.
std::atomic<int> g_capture_count{0};

std::vector<std::pair<std::string, std::string>> rendered_fields(std::span<const Field> fields) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(fields.size());
  for (const Field& field : fields) {
    std::string value;
    append_value(value, field.value);
    out.emplace_back(field.name, std::move(value));
    // An error with causes adds a second entry after its own: causes "a" and "b" of field `err`
    // appear as "err.sources" with the value "[a, b]".
    if (const auto* error = std::get_if<ErrorValue>(&field.value);
        error && !error->causes.empty()) {
      std::string sources = "[";
      for (std::size_t i = 0; i < error->causes.size(); ++i) {
        if (i > 0) sources += ", ";
        sources += error->causes[i];
      }
      sources += "]";
      out.emplace_back(field.name + ".sources", std::move(sources));
    }
  }
  return out;
}

template <typename E>
void broadcast(const E& event) {
  // Held while recording, so a Capture's destructor waits for a running broadcast and no pointer
  // in the list dangles.
  std::lock_guard lock(g_registry_mutex);
  for (testing::Capture* capture : g_captures) capture->record(event);
}

}  // namespace

namespace testing {

std::optional<std::string> CapturedEvent::field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    // If a name occurs more than once, the first entry wins.
    if (key == name) return value;
  }
  return std::nullopt;
}

Capture::Capture() {
  {
    std::lock_guard lock(g_registry_mutex);
    g_captures.push_back(this);
    g_capture_count.fetch_add(1, std::memory_order_relaxed);
  }
  // Called after the registry lock is released; capture_active already answers true here.
  detail::refresh_threshold();
}

Capture::~Capture() {
  {
    std::lock_guard lock(g_registry_mutex);
    g_captures.erase(std::remove(g_captures.begin(), g_captures.end(), this), g_captures.end());
    g_capture_count.fetch_sub(1, std::memory_order_relaxed);
  }
  detail::refresh_threshold();
}

std::vector<CapturedEvent> Capture::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<CapturedSpanEvent> Capture::span_events() const {
  std::lock_guard lock(mutex_);
  return span_events_;
}

std::size_t Capture::count(Level level, std::string_view target, std::string_view message) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(events_.begin(), events_.end(), [&](const CapturedEvent& e) {
        return e.level == level && e.target == target && e.message == message;
      }));
}

bool Capture::contains(Level level, std::string_view target, std::string_view message) const {
  return count(level, target, message) > 0;
}

bool Capture::wait_for(const std::function<bool(const CapturedEvent&)>& pred,
                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate runs with mutex_ held, so it must not call methods of this Capture that lock it,
  // or it deadlocks. Each wake-up tests all stored events again, including those recorded before
  // the wait; clear() removes them from consideration.
  return changed_.wait_for(lock, timeout,
                           [&] { return std::any_of(events_.begin(), events_.end(), pred); });
}

bool Capture::wait_for(Level level, std::string_view target, std::string_view message,
                       std::chrono::milliseconds timeout) const {
  return wait_for(
      [&](const CapturedEvent& e) {
        return e.level == level && e.target == target && e.message == message;
      },
      timeout);
}

void Capture::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  span_events_.clear();
}

void Capture::record(CapturedEvent event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Notifying after the unlock lets a woken waiter take the mutex at once.
  changed_.notify_all();
}

void Capture::record(CapturedSpanEvent event) {
  {
    std::lock_guard lock(mutex_);
    span_events_.push_back(std::move(event));
  }
  changed_.notify_all();
}

}  // namespace testing

namespace detail {

// Relaxed order suffices because the count is only a hint; the list itself is read under the
// mutex.
bool capture_active() { return g_capture_count.load(std::memory_order_relaxed) > 0; }

void capture_event(const Event& event) {
  testing::CapturedEvent captured;
  captured.level = event.level;
  captured.target = std::string(event.target);
  captured.message = std::string(event.message);
  captured.fields = rendered_fields(event.fields);
  std::vector<const SpanRecord*> context;
  for (const auto& span : current_spans()) {
    // Names and line context are filled from the same filtered spans, so `spans` and `text` agree.
    if (span->captured) {
      captured.spans.push_back(span->name);
      context.push_back(span.get());
    }
  }
  captured.file = event.location.file_name();
  captured.line = event.location.line();
  captured.thread_number = event.thread_number;
  std::string line = format_line(LineStyle{false, false, false}, event, context);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  captured.text = std::move(line);
  broadcast(captured);
}

void capture_span_event(testing::CapturedSpanEvent::Kind kind, const SpanRecord& span) {
  testing::CapturedSpanEvent captured;
  captured.kind = kind;
  captured.level = span.level;
  captured.target = span.target;
  captured.name = span.name;
  // Rendered now, so the entry shows the fields as they are at this enter or exit.
  captured.fields = rendered_fields(span.fields);
  broadcast(captured);
}

}  // namespace detail

}  // namespace tarnwick::qmk_logger
