#pragma once
// The three consent scopes and their fixed texts.
#include <optional>
#include <string_view>

namespace kvx::consent_store {

enum class ConsentScope { Telemetry, CollectiveLearning, NetworkProbe };

// "telemetry", "collective_learning" or "network_probe"; also the registry value name.
std::string_view scope_text(ConsentScope scope);
std::optional<ConsentScope> parse_consent_scope(std::string_view text);

}  // namespace kvx::consent_store
