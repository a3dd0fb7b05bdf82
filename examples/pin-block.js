// The PIN block for the bank's server, as a login page builds it: Hushbox
// checks the page's address and turns the user id and PIN into the
// encrypted block that the server opens with its private key, once under
// the server's key given as modulus and exponent and once under its
// certificate. The page prints both blocks.
//
//   keystead-pagehost --url https://ebank.keystead-bank.example/login.html \
//       --answers examples/pin-block.answers examples/pin-block.js
//
// The server key below is a demo key's public half (1024 bits, exponent
// 65537); a bank's page carries its own server's key.

var serverModulus =
    "CF501E1357657ACB8BA5C7C51362D9D233F4F83409C07C9C167B35F54622EBB5FA548D881B16B91BB9B7C0D958989E790D81C44958696A7F656F5390283AC355AFFF37ABD8FE8839FF74FB5B8BAE185109A3015598AC94FF759F93A0CC2494AA27280E388596C1F2DA440317C6A4815EA390BA457B209EA3699D55C206016447";
var serverExponent = "10001";
var serverCertificate =
    "MIICWjCCAcOgAwIBAgIUIK7JMDhhUc9B0beeY87TseIFna8wDQYJKoZIhvcNAQELBQAwPzELMAkGA1UEBhMCVFcxGzAZBgNVBAoMEktleXN0ZWFkIERlbW8gQmFuazETMBEGA1UEAwwKUElOIFNlcnZlcjAeFw0yNjEyMjYxNjM5MThaFw0zNjEyMjMxNjM5MThaMD8xCzAJBgNVBAYTAlRXMRswGQYDVQQKDBJLZXlzdGVhZCBEZW1vIEJhbmsxEzARBgNVBAMMClBJTiBTZXJ2ZXIwgZ8wDQYJKoZIhvcNAQEBBQADgY0AMIGJAoGBAM9QHhNXZXrLi6XHxRNi2dIz9Pg0CcB8nBZ7NfVGIuu1+lSNiBsWuRu5t8DZWJieeQ2BxElYaWp/ZW9TkCg6w1Wv/zer2P6IOf90+1uLrhhRCaMBVZislP91n5OgzCSUqicoDjiFlsHy2kQDF8akgV6jkLpFeyCeo2mdVcIGAWRHAgMBAAGjUzBRMB0GA1UdDgQWBBSwja8n9Qttyq6TUhOJJu5Pn25FHTAfBgNVHSMEGDAWgBSwja8n9Qttyq6TUhOJJu5Pn25FHTAPBgNVHRMBAf8EBTADAQH/MA0GCSqGSIb3DQEBCwUAA4GBAL7vgyVauo//a6jgcBKgBYH9sIfJMBECF1E4kGouZuf4sRdz69/6iw+iUCwxo6368xanDFH2A4cYEcS6tSZjKoj3ZIHYv6uZKyJQalt/YTsF1IrFH8KzkZfa/tbWVESB8+AC9jcXDr4ChYaUbUFn0VgkSPPyMOqLyOp8iiU0Z9SU";
var userId = "A123456789";
var userPin = "13572468";

function pinBlocks() {
    var hushbox = new ActiveXObject("Hushbox.HushboxCtrl");

    // 1. The key as modulus and exponent in hexadecimal.
    var rc = hushbox.encrypt_PINByPublicKey(1024, serverModulus, serverExponent, userId, userPin);
    print("encrypt_PINByPublicKey:", rc);
    if (rc != 0) {
        print("error:", hushbox.LastErrorStr);
        return rc;
    }
    print("blockByPublicKey:", hushbox.EncryptedBlock);

    // 2. The same key from the server's certificate (Base64 of its DER).
    rc = hushbox.encrypt_PINByCert(serverCertificate, userId, userPin);
    print("encrypt_PINByCert:", rc);
    if (rc != 0) {
        print("error:", hushbox.LastErrorStr);
        return rc;
    }
    print("blockByCert:", hushbox.EncryptedBlock);

    // 3. A user id over 16 bytes is refused with 1.
    rc = hushbox.encrypt_PINByPublicKey(1024, serverModulus, serverExponent,
                                        "A123456789012345678", userPin);
    print("longUserId:", rc, hushbox.LastErrorStr);
    return 0;
}

print("userId:", userId);
print("result:", pinBlocks());
