#include "platform/url_idna.h"

#include <idn2.h>
#include <unicode/uidna.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace korvanta::url::detail {
namespace {

constexpr const char* kInvalidIdn = "invalid international domain name";

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// libidn2 applies IDNA2008 on top of the UTS #46 mapping. These refusals come from rules that
// URL hosts do not use (IDNA2008's narrower repertoire, which drops symbols such as U+2603;
// letters, digits and hyphens only, which drops "~" beside non-ASCII text and in A-labels; hyphen
// placement; DNS lengths), or from libidn2's older Unicode tables (code points it sees as
// unassigned), so such domains get a second opinion from plain UTS #46.
bool refused_by_idna2008_only(int rc) {
  switch (rc) {
    case IDN2_DISALLOWED:
    case IDN2_2HYPHEN:
    case IDN2_HYPHEN_STARTEND:
    case IDN2_TOO_BIG_LABEL:
    case IDN2_TOO_BIG_DOMAIN:
    case IDN2_PUNYCODE_BIG_OUTPUT:
    case IDN2_ALABEL_ROUNDTRIP_FAILED:
    case IDN2_PUNYCODE_BAD_INPUT:
    case IDN2_UNASSIGNED:
      return true;
    default:
      return false;
  }
}

const UIDNA* uts46() {
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return U_SUCCESS(status) ? p : nullptr;
  }();
  return idna;
}

// Gives the ASCII form and the errors URL hosts care about, or nothing when ICU itself failed.
std::optional<std::string> uts46_to_ascii(std::string_view domain, std::uint32_t& errors) {
  // Checks that URL hosts switch off (hyphens, empty labels, DNS lengths).
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  const UIDNA* idna = uts46();
  if (!idna) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    errors = info.errors & ~kIgnored;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string, std::string> idna_to_ascii(std::string_view domain) {
  // libidn2 reads a C string; an embedded NUL would cut the domain short.
  if (domain.find('\0') != std::string_view::npos) return err(std::string("invalid domain character"));
  std::string input(domain);
  char* raw = nullptr;
  int rc = idn2_to_ascii_8z(input.c_str(), &raw, IDN2_NONTRANSITIONAL);
  std::unique_ptr<char, FreeDeleter> out(raw);
  if (rc != IDN2_OK && !refused_by_idna2008_only(rc)) return err(std::string(kInvalidIdn));
  // UTS #46 also has the last word on what libidn2 lets through: its Bidi rule is wider, and it
  // refuses A-labels that decode to code points the mapping would have changed.
  std::uint32_t errors = 0;
  auto second = uts46_to_ascii(domain, errors);
  if (!second || errors != 0) return err(std::string(kInvalidIdn));
  if (rc == IDN2_OK && out) return std::string(out.get());
  return std::move(*second);
}

}  // namespace korvanta::url::detail
