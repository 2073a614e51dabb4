#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tarnwick::momo {

// A capability of the core that a sensor may require. The session protocol decides which ones the
// core grants.
enum class Capability : std::uint8_t { PersistentData };

std::string_view capability_name(Capability capability);

// An unordered set of capabilities; small enough to be a bit mask and passed by value.
class CapabilitySet {
 public:
  constexpr CapabilitySet() = default;
  constexpr CapabilitySet(std::initializer_list<Capability> members) {
    for (Capability member : members) insert(member);
  }

  constexpr void insert(Capability capability) { bits_ |= bit(capability); }
  constexpr bool contains(Capability capability) const { return (bits_ & bit(capability)) != 0; }
  constexpr bool empty() const { return bits_ == 0; }
  // True when every member of `required` is in this set.
  constexpr bool includes(CapabilitySet required) const { return (required.bits_ & ~bits_) == 0; }

  // "{PersistentData}" or "{}".
  std::string debug() const;

  friend constexpr bool operator==(CapabilitySet, CapabilitySet) = default;

 private:
  static constexpr std::uint8_t bit(Capability capability) {
    return static_cast<std::uint8_t>(1u << static_cast<unsigned>(capability));
  }
  std::uint8_t bits_ = 0;
};

}  // namespace tarnwick::momo
