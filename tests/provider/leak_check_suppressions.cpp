// LeakSanitizer's suppressions for this suite.
//
// The token file is decrypted through the platform's cipher layer, which
// loads OpenSSL's legacy provider; on this OpenSSL (3.0) that provider's
// child library context is still allocated when the process exits and the
// leak checker reports it as indirect leaks inside libcrypto. Nothing of this
// suite allocates inside libcrypto itself, so the library's own leftovers are
// set aside here.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }
