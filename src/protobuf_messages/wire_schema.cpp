/*
 * Turns protobuf descriptors into the lookup tables that wire checking uses. A call to
 * `schema_for` goes to one process-wide registry, which returns a cached schema or builds it,
 * together with the schemas of its message fields, under a single lock. Schemas are never removed,
 * so the references handed out and the pointers between schemas stay valid.
 */
#include "protobuf_messages/wire_schema.h"

#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tarnwick::protobuf_messages::detail {

namespace {

namespace pb = google::protobuf;

constexpr std::uint32_t kDirectIndexLimit = 64;

FieldKind kind_of(const pb::FieldDescriptor& field) {
  switch (field.type()) {
    case pb::FieldDescriptor::TYPE_DOUBLE:
      return FieldKind::Fixed64;
    case pb::FieldDescriptor::TYPE_STRING:
      return FieldKind::String;
    case pb::FieldDescriptor::TYPE_BYTES:
      return FieldKind::Bytes;
    case pb::FieldDescriptor::TYPE_MESSAGE:
      return FieldKind::Message;
    default:
      // Our protocols use only varint scalars besides the above.
      return field.is_repeated() ? FieldKind::PackedVarint : FieldKind::Varint;
  }
}

// A map field's entry type is a generated nested message, so it is named after the field of the
// parent that uses it.
std::string name_of(const pb::Descriptor& descriptor) {
  if (descriptor.options().map_entry() && descriptor.containing_type() != nullptr) {
    const pb::Descriptor& parent = *descriptor.containing_type();
    for (int i = 0; i < parent.field_count(); ++i) {
      const pb::FieldDescriptor& field = *parent.field(i);
      if (field.message_type() == &descriptor) return parent.name() + "." + field.name();
    }
  }
  return descriptor.name();
}

class Registry {
 public:
  const Schema& get(const pb::Descriptor* descriptor) {
    // Held for the whole recursive build, so no other thread gets a half-filled schema; `build`
    // must not lock again, as the mutex is not recursive.
    std::lock_guard lock(mutex_);
    return build(descriptor);
  }

 private:
  // Builds the schema and every schema it refers to; recursion ends at types already entered,
  // which also closes self-referencing types such as Step.
  const Schema& build(const pb::Descriptor* descriptor) {
    if (auto found = schemas_.find(descriptor); found != schemas_.end()) return *found->second;
    auto owned = std::make_unique<Schema>();
    Schema& schema = *owned;
    // Entered before its fields are read, so a type that refers back to itself finds this entry.
    // The schema is on the heap, so `schema` survives a rehash by nested builds.
    schemas_.emplace(descriptor, std::move(owned));
    schema.name = name_of(*descriptor);
    for (int i = 0; i < descriptor->field_count(); ++i) {
      const pb::FieldDescriptor& field = *descriptor->field(i);
      FieldRule rule;
      rule.number = static_cast<std::uint32_t>(field.number());
      rule.kind = kind_of(field);
      rule.path_name = schema.name + "." + field.name();
      if (rule.kind == FieldKind::Message) rule.message = &build(field.message_type());
      schema.fields.push_back(std::move(rule));
    }
    // Must come before `by_small` is filled: that table points into `fields`, and sorting or
    // growing it later would break the pointers.
    std::sort(schema.fields.begin(), schema.fields.end(),
              [](const FieldRule& a, const FieldRule& b) { return a.number < b.number; });
    // Fields 1, 3 and 70 give `direct` = 4: slots 1 and 3 are set, 0 and 2 stay null, and 70 is
    // left to the binary search in `find`.
    std::uint32_t direct = 0;
    for (const FieldRule& rule : schema.fields) {
      if (rule.number < kDirectIndexLimit) direct = std::max(direct, rule.number + 1);
    }
    schema.by_small.assign(direct, nullptr);
    for (const FieldRule& rule : schema.fields) {
      if (rule.number < direct) schema.by_small[rule.number] = &rule;
    }
    return schema;
  }

  std::mutex mutex_;
  std::unordered_map<const pb::Descriptor*, std::unique_ptr<Schema>> schemas_;
};

}  // namespace

const Schema& schema_for(const google::protobuf::Descriptor* descriptor) {
  // Never destroyed: decoding may run on plug-in threads until the process ends.
  static Registry* registry = new Registry;
  return registry->get(descriptor);
}

}  // namespace tarnwick::protobuf_messages::detail
