#pragma once
// The keyring entry that holds the session-encryption key: its Secret Service schema, with the
// attributes "service" (kKeyringService) and "username" (kKeyringUser). One definition for the
// store and for the tests that read or plant the entry as another program would.
#include <libsecret/secret.h>

namespace murmurline::auth {

const SecretSchema* keyring_key_schema();

}  // namespace murmurline::auth
