/*
 * Routes events and spans to the channels of the one installed dispatcher and to active captures.
 * The interest functions decide early whether a record is worth building; emit_event and make_span
 * then build and deliver it. Each thread keeps its own stack of entered spans, which supplies both
 * the context for the filter and the context handed to each channel. A span fixes its channel mask
 * when it is made and uses it for its enter, exit and close calls.
 */
#include <algorithm>
#include <atomic>
#include <mutex>

#include "qmk_logger/capture.h"
#include "qmk_logger/detail.h"
#include "qmk_logger/dispatcher.h"
#include "qmk_logger/thread_number.h"
#include "qmk_logger/timestamp.h"

namespace tarnwick::qmk_logger {

namespace {

std::atomic<Dispatcher*> g_dispatcher{nullptr};
std::atomic<std::uint64_t> g_next_span_id{1};
std::mutex g_threshold_mutex;

// Spans entered on this thread, outermost first. The shared ownership keeps a record alive while
// it is entered.
thread_local std::vector<std::shared_ptr<const SpanRecord>> t_spans;

// The spans of the current context that the global filter admitted, plus `own` when given.
std::vector<SpanInfo> filter_context(const SpanInfo* own) {
  std::vector<SpanInfo> spans;
  spans.reserve(t_spans.size() + 1);
  for (const auto& record : t_spans) {
    // Spans kept only for a directive count too, although no channel shows them; otherwise a
    // directive naming such a span would not affect the events inside it.
    if (record->filtered_in || record->directive_context) {
      spans.push_back(SpanInfo{record->name, record->fields});
    }
  }
  // A span being judged is not entered yet, so it is added last, as the innermost.
  if (own != nullptr) spans.push_back(*own);
  return spans;
}

bool filter_admits(const Filter& filter, Level level, std::string_view target,
                   const SpanInfo* own) {
  // Without span directives the context cannot matter, so the cost of collecting names and fields
  // is avoided.
  if (!filter.has_span_directives()) return filter.admits(level, target);
  const std::vector<SpanInfo> spans = filter_context(own);
  return filter.admits(level, target, spans);
}

// The context as channel `index` sees it.
std::vector<const SpanRecord*> channel_context(std::size_t index) {
  std::vector<const SpanRecord*> spans;
  spans.reserve(t_spans.size());
  for (const auto& record : t_spans) {
    // A channel sees only the spans it took itself: with mask 0b101, channels 0 and 2 see the span
    // and channel 1 does not.
    if ((record->channel_mask >> index) & 1U) spans.push_back(record.get());
  }
  return spans;
}

// Mask bits are positions in the channel list. They stay meaningful for the life of a span because
// the list never changes once installed.
template <typename F>
void for_each_channel(std::uint32_t mask, F&& call) {
  const Dispatcher* dispatcher = installed_dispatcher();
  if (dispatcher == nullptr || mask == 0) return;
  const auto& channels = dispatcher->channels();
  for (std::size_t i = 0; i < channels.size(); ++i) {
    if (((mask >> i) & 1U) && channels[i].channel) call(i, *channels[i].channel);
  }
}

}  // namespace

Dispatcher::Dispatcher(Filter filter, std::vector<ChannelEntry> channels)
    : filter_(std::move(filter)), channels_(std::move(channels)) {
  // A mask has 32 bits, and shifting by 32 or more would be undefined, so entries past the limit
  // are dropped.
  if (channels_.size() > kMaxChannels) channels_.resize(kMaxChannels);
  Level most_verbose_channel = Level::Off;
  for (const ChannelEntry& entry : channels_) {
    if (entry.channel && static_cast<int>(entry.level) < static_cast<int>(most_verbose_channel)) {
      most_verbose_channel = entry.level;
    }
  }
  // A lower number is more verbose, so the larger one is the stricter: a Trace channel under an
  // Info filter gives Info.
  threshold_ = static_cast<Level>(
      std::max(static_cast<int>(most_verbose_channel), static_cast<int>(filter_.most_verbose())));
}

std::uint32_t Dispatcher::channel_mask(Level level) const {
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < channels_.size(); ++i) {
    if (channels_[i].channel && admits(channels_[i].level, level)) mask |= 1U << i;
  }
  return mask;
}

// The channels are flushed in turn against one shared deadline, so time spent on an early channel
// is gone for the later ones.
void Dispatcher::flush(std::chrono::steady_clock::time_point deadline) const {
  for (const ChannelEntry& entry : channels_) {
    if (entry.channel) entry.channel->flush(deadline);
  }
}

bool install(std::unique_ptr<Dispatcher> dispatcher) {
  Dispatcher* expected = nullptr;
  // Succeeds only from null, so one of several racing callers wins and a loser's dispatcher is
  // destroyed with its unique_ptr. The release half pairs with the acquire in
  // installed_dispatcher, so readers see a fully built object.
  if (!g_dispatcher.compare_exchange_strong(expected, dispatcher.get(),
                                            std::memory_order_acq_rel)) {
    return false;
  }
  // Deliberately never freed: threads may log until the process ends.
  (void)dispatcher.release();
  // Has to follow the exchange, as it reads the installed pointer; until it runs, the thresholds
  // do not reflect the new dispatcher.
  detail::refresh_threshold();
  return true;
}

const Dispatcher* installed_dispatcher() { return g_dispatcher.load(std::memory_order_acquire); }

std::vector<std::shared_ptr<const SpanRecord>> current_spans() { return t_spans; }

bool is_entered(const SpanRecord* span) {
  return std::any_of(t_spans.begin(), t_spans.end(),
                     [span](const auto& record) { return record.get() == span; });
}

// Runs when the last owner lets go, which may be on another thread than the one that made the
// span.
SpanRecord::~SpanRecord() {
  for_each_channel(channel_mask, [&](std::size_t, Channel& channel) { channel.on_close(*this); });
}

EnteredSpan::EnteredSpan(std::shared_ptr<const SpanRecord> record) : record_(std::move(record)) {
  if (!record_) return;
  // Pushed before the channels are told, so the context given to on_enter already ends with this
  // span.
  t_spans.push_back(record_);
  for_each_channel(record_->channel_mask, [&](std::size_t i, Channel& channel) {
    const auto spans = channel_context(i);
    channel.on_enter(*record_, spans);
  });
  if (record_->captured)
    detail::capture_span_event(testing::CapturedSpanEvent::Kind::Enter, *record_);
}

EnteredSpan::~EnteredSpan() {
  if (!record_) return;
  // The span is still on the stack here, so on_exit gets the same kind of context as on_enter.
  for_each_channel(record_->channel_mask, [&](std::size_t i, Channel& channel) {
    const auto spans = channel_context(i);
    channel.on_exit(*record_, spans);
  });
  if (record_->captured)
    detail::capture_span_event(testing::CapturedSpanEvent::Kind::Exit, *record_);
  // Normally the innermost; a guard ended out of order still removes only its own entry.
  const auto found = std::find(t_spans.rbegin(), t_spans.rend(), record_);
  // A reverse iterator's base() points one element further on, hence the step first: for a match
  // at index 2, found.base() is index 3 and next(found).base() is index 2. Searching from the back
  // removes the latest entry if a span was entered twice.
  if (found != t_spans.rend()) t_spans.erase(std::next(found).base());
}

namespace detail {

void refresh_threshold() {
  // Makes reading the state and storing both thresholds one step, so a slower caller cannot
  // overwrite newer values with older ones.
  std::lock_guard lock(g_threshold_mutex);
  int threshold = static_cast<int>(Level::Off);
  int span_threshold = threshold;
  if (const Dispatcher* dispatcher = installed_dispatcher()) {
    threshold = static_cast<int>(dispatcher->threshold());
    span_threshold =
        dispatcher->filter().has_span_directives() ? static_cast<int>(Level::Trace) : threshold;
  }
  if (capture_active()) {
    threshold = static_cast<int>(Level::Trace);
    span_threshold = threshold;
  }
  g_threshold.store(threshold, std::memory_order_relaxed);
  g_span_threshold.store(span_threshold, std::memory_order_relaxed);
}

Interest event_interest(Level level, std::string_view target) {
  Interest interest;
  interest.capture = capture_active();
  const Dispatcher* dispatcher = installed_dispatcher();
  // The level mask is tested first because it is cheap, while the filter may have to collect the
  // whole span context.
  interest.channels = dispatcher != nullptr && dispatcher->channel_mask(level) != 0 &&
                      filter_admits(dispatcher->filter(), level, target, nullptr);
  return interest;
}

void emit_event(Interest interest, Level level, std::string_view target, std::string_view message,
                std::span<const Field> fields, const std::source_location& location) {
  // Time and thread number are read once, so a capture and all channels report the same values.
  const Event event{level, target, message, fields, location, read_clock(), thread_number()};
  if (interest.capture) capture_event(event);
  if (!interest.channels) return;
  const Dispatcher* dispatcher = installed_dispatcher();
  if (dispatcher == nullptr) return;
  for_each_channel(dispatcher->channel_mask(level), [&](std::size_t i, Channel& channel) {
    const auto spans = channel_context(i);
    channel.on_event(event, spans);
  });
}

Interest span_interest(Level level, std::string_view target, std::string_view name) {
  Interest interest;
  interest.capture = capture_active();
  const Dispatcher* dispatcher = installed_dispatcher();
  if (dispatcher == nullptr) return interest;
  const Filter& filter = dispatcher->filter();
  // Such a span has to be made even when no channel takes its level, because it can change what
  // the filter admits inside it.
  if (filter.may_select_span(name)) {
    interest.channels = true;
  } else if (dispatcher->channel_mask(level) == 0) {
    interest.channels = false;
  } else if (filter.needs_fields(target, name)) {
    // The field values are not known at this point, so the answer is yes and make_span decides
    // with the real fields.
    interest.channels = true;
  } else {
    // An empty field list is enough here, since the branch above has handled the case where fields
    // matter.
    const SpanInfo own{name, {}};
    interest.channels = filter_admits(filter, level, target, &own);
  }
  return interest;
}

Span make_span(Level level, std::string_view target, std::string_view name,
               const std::source_location& location, std::vector<Field> fields) {
  auto record = std::make_shared<SpanRecord>();
  record->level = level;
  record->target = std::string(target);
  record->name = std::string(name);
  record->fields = std::move(fields);
  record->location = location;
  record->captured = capture_active();
  const Dispatcher* dispatcher = installed_dispatcher();
  if (dispatcher != nullptr) {
    const std::uint32_t mask = dispatcher->channel_mask(level);
    const SpanInfo own{record->name, record->fields};
    // Repeats the filter test of span_interest, this time with the actual fields.
    record->filtered_in = mask != 0 && filter_admits(dispatcher->filter(), level, target, &own);
    if (record->filtered_in) record->channel_mask = mask;
    record->directive_context = dispatcher->filter().selects_span(own);
  }
  // The record is dropped here if nothing needs it, before it takes an id or is announced to a
  // channel.
  if (!record->filtered_in && !record->directive_context && !record->captured) return Span{};
  // Only uniqueness matters, so relaxed ordering is enough.
  record->id = g_next_span_id.fetch_add(1, std::memory_order_relaxed);
  for_each_channel(record->channel_mask, [&](std::size_t i, Channel& channel) {
    // The new span is not entered yet, so this context holds only the spans around it.
    const auto parents = channel_context(i);
    channel.on_new_span(*record, parents);
  });
  return Span(std::move(record));
}

}  // namespace detail

}  // namespace tarnwick::qmk_logger
