// The one rule that hides credentials wherever settings are shown or logged:
// the modules information, the settings store's log lines and every answer
// or event stream that carries settings to a user.
//
// A secret is the value of a key that names a credential (password, token,
// secret, credential, or a key such as "api_key"), at any depth, below a
// proxy's key too; it is shown as kMaskedSecret unless it is unset (empty).
// Every URL text keeps everything but the password of its user part:
// "rtsp://user:***@host/path"; below a key that names a proxy also a text
// without a scheme: "user:***@host:port". The user part ends at the last "@"
// of the URL's word, as a password may hold "@", "/", "?" and "#". A word
// "name=value" of a text whose name is a credential (a pipeline's
// "user-pw=...") shows its value masked.
//
// A masked value posted back is taken back only from the same stored thing:
// a list member is matched by its identity ("id", "uuid" or "name"; without
// one by its addresses), never by its place; a URL password only for the
// same scheme, user, host and port; a credential property only for the same
// element kind and addresses; a secret key only while the addresses and
// user names beside it are unchanged.
//
// Stateless; callable from any thread.
#pragma once

#include <string>
#include <vector>

#include "vud/data/context.h"

namespace secret_masking {

// The text that stands for a masked secret.
extern const char* const kMaskedSecret;

// Whether the key's value is a credential (letter case is ignored).
bool isSecretKey(const std::string& key);
// Whether the key's texts are proxy addresses that may carry a password
// without a scheme.
bool isProxyKey(const std::string& key);
// Whether the key's value says where a secret beside it goes or whose it is
// (a host, port, URL, proxy or user name).
bool isAddressKey(const std::string& key);

// "scheme://user:pass@host:port" with the password replaced by the mask;
// a text without a password stays as it is.
std::string maskProxyPassword(const std::string& proxy);
// Every password of a text that shows an address only with its scheme (a
// camera's stream or pipeline, a message that quotes one): URL passwords and
// credential properties.
std::string maskPasswords(const std::string& text);

// Masks, in place, every secret and URL password of the tree, at any depth
// (maps and arrays; a bare text too). A difference tree is masked alike:
// the whole difference of a secret key is replaced by the mask.
void maskSecrets(vud::data::context::v2::Context& tree);
// A masked copy.
vud::data::context::v2::Context maskedCopy(const vud::data::context::v2::Context& tree);

// The way back for a tree a user posts after he was shown a masked one:
// every mask in `incoming` gets the stored secret it stands for (see
// above). Returns one line per mask that stands for nothing stored there,
// naming its member; the caller refuses the whole tree then.
std::vector<std::string> restoreMaskedSecrets(vud::data::context::v2::Context& incoming,
                                              const vud::data::context::v2::Context& stored);

}  // namespace secret_masking
