// Just enough DER to find a certificate's SubjectPublicKeyInfo without trusting its lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace korvanta::pinning {

// Steps `pos` over one whole element (tag, length, contents) of `der`. False, with `pos` left
// as it was, when the element is malformed or runs past the end.
bool skip_der_element(std::span<const std::uint8_t> der, std::size_t& pos);

// The whole SubjectPublicKeyInfo element (tag, length and contents) of a DER certificate.
std::optional<std::span<const std::uint8_t>> find_spki(std::span<const std::uint8_t> cert);

}  // namespace korvanta::pinning
