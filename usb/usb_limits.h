// The fixed sizes of the device model, each in one place with its reason.
// A descriptor set that does not fit them is cut, and the model's skip notes
// say what was left out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace usb {

// Configurations held: Open selects the first, and the selection can only
// name the first two; a device with more opens with those.
constexpr std::uint8_t kModelConfigurations = 2;

// Interface objects per configuration, alternate settings included: a fixed
// table, so the model holds no more; the configuration walk stops at the
// eighth.
constexpr std::uint8_t kInterfaceObjects = 8;

// An interface's endpoint table: slot 0 refers to the device's default
// control pipe, slots 1 onwards hold the interface's own endpoints in
// descriptor order.
constexpr std::uint8_t kEndpointTableSlots = 16;

// The interface's own endpoints in that table (slots 1 to 15), as endpoint
// numbers run 1 to 15: descriptors past the fifteenth get no object.
constexpr std::uint8_t kInterfaceEndpoints = kEndpointTableSlots - 1;

// Non-endpoint descriptors that end one interface's endpoint walk when they
// come before its endpoints: it bounds how far a walk whose declared
// endpoints do not follow reaches into later descriptors. Eleven are passed
// over; the twelfth ends the walk.
constexpr unsigned kForeignDescriptorLimit = 12;

// Skip notes kept per open device: enough to say what a malformed set lost,
// few enough to read in a listing; the rest are counted in one last note.
constexpr std::size_t kSkipNoteLimit = 8;

}  // namespace usb
