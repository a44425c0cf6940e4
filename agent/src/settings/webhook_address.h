// The address a webhook subscriber of "static_configuration"/"webhooks" is
// posted to, as the sender and the settings checks both read it:
//
//   {"url": "https://hooks.example/in"}                    as written
//   {"host": "::1", "port": "8080", "path": "/Ereignisse Süd"}
//       http://[::1]:8080/Ereignisse%20S%C3%BCd
//
// The address form: "http(s)://" by "is_secure", "port" "80" when absent,
// "443" when empty and secure, "path" "/" when absent (vud::utils::httpUrl
// brackets an IPv6 host and percent-encodes the path).
//
// Stateless; any thread.
#pragma once

#include <string>

#include "vud/data/context.h"

namespace webhook_address {

// The address; empty when the subscriber has neither "url" nor "host".
// Throws the Context's type-mismatch error for a member of another kind
// (a flag counts as its text "true" or "false").
std::string addressOf(const vud::data::context::v2::Context& subscriber);

// Why the subscriber's address cannot be posted to, naming it (its password
// masked); empty when it can, when it has none, or when a member has the
// wrong kind (the settings checks name that member).
std::string problemOf(const vud::data::context::v2::Context& subscriber);

}  // namespace webhook_address
