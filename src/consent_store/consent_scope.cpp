/*
 * Maps each consent scope to its fixed text and back; parsing is an exact, case-sensitive match,
 * and anything else gives no scope.
 */
#include "consent_store/consent_scope.h"

namespace kvx::consent_store {

std::string_view scope_text(ConsentScope scope) {
  switch (scope) {
    case ConsentScope::Telemetry:
      return "telemetry";
    case ConsentScope::CollectiveLearning:
      return "collective_learning";
    case ConsentScope::NetworkProbe:
      return "network_probe";
  }
  // Reached only for a value outside the three enumerators, which then reads as telemetry.
  return "telemetry";
}

std::optional<ConsentScope> parse_consent_scope(std::string_view text) {
  for (auto scope : {ConsentScope::Telemetry, ConsentScope::CollectiveLearning, ConsentScope::NetworkProbe}) {
    if (text == scope_text(scope)) return scope;
  }
  return std::nullopt;
}

}  // namespace kvx::consent_store
