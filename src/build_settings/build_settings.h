#pragma once
// The values a deployment sets when it builds the agent (CMake cache variables, checked at
// configure time). Modules include this header; each program links exactly one set of values.
#include <string_view>

namespace kvx::build_settings {

// The backend's base URL when KVX_CORVEL_URL does not name one.
std::string_view default_server_url();
// PEM certificates trusted as TLS roots, and nothing else.
std::string_view tls_roots_pem();
// 14 printable ASCII characters; the signer appends the newline.
std::string_view request_signing_label();
// Ed25519 public keys as 64 lowercase hex characters, or empty when none is built in.
std::string_view policy_root_key_hex();
std::string_view release_root_key_hex();
// Exactly 12 bytes, or empty when no signer is expected.
std::string_view signer_organization();
// PEM code-signing root certificates, or empty.
std::string_view code_signing_roots_pem();
// This agent's version: three dot-separated numbers.
std::string_view agent_version();
// Absolute path of the inference engine's shared library, loaded at run time.
std::string_view onnxruntime_library();

}  // namespace kvx::build_settings
