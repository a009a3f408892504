/*
 * Tests package sealing end to end, with the openssl program as an independent way to decrypt. The
 * fixture writes the suite's private key to a temporary directory, and Open passes a package
 * through files there, leaving the recovered AES key and IV in members for the test to inspect.
 * Each Open overwrites those members, so a test comparing two packages has to copy them in
 * between. Where exact key and IV bytes matter, Counting stands in for the random source. The
 * openssl program must be found on PATH.
 */
#include "internal/audit/package.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "testing/tempdir.h"

// POSIX leaves this declaration to the program; it is used to pass our own environment on to the
// openssl child.
extern char** environ;

namespace mizo::audit {
namespace {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// One RSA key pair for the whole suite: making it is the slow part.
EVP_PKEY* TestKey() {
  // Initialised at the first call and kept until the process ends, so callers must not free it. If
  // generation fails, the null stays and SetUp stops each test.
  static EVP_PKEY* key = EVP_RSA_gen(2048);
  return key;
}

// Fills buffers with a counting pattern starting at `first`, so that the
// key and the IV are known to the test.
RandomSource Counting(uint8_t first, std::vector<size_t>* sizes = nullptr) {
  // The counter sits behind a shared_ptr because std::function objects get copied, as Seal does
  // with its source, and the copies must go on with one sequence. Counting(9) gives a 32-byte key
  // of 9 to 40 and then an IV of 41 to 56; a second Counting(9) starts afresh and gives the same
  // bytes.
  auto next = std::make_shared<uint8_t>(first);
  return [next, sizes](std::span<uint8_t> out) -> base::Result<void> {
    if (sizes) sizes->push_back(out.size());
    for (uint8_t& b : out) b = (*next)++;
    return base::Ok();
  };
}

// The n bytes Counting would hand out from first on, for comparing with what Open recovered.
std::string Pattern(uint8_t first, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i);
  return s;
}

class AuditPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(TestKey(), nullptr);
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    std::FILE* f = std::fopen(File("private.pem").c_str(), "w");
    ASSERT_NE(f, nullptr);
    // No cipher and no passphrase: the file is plain PEM, so the openssl program can read it
    // without prompting.
    ASSERT_EQ(PEM_write_PrivateKey(f, TestKey(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    std::fclose(f);
  }
  std::string File(std::string_view name) const { return dir_ + "/" + std::string(name); }

  void Write(std::string_view name, std::string_view data) const {
    // The temporary stream is closed at the end of this statement, so the data is on file before a
    // child process opens it.
    std::ofstream(File(name), std::ios::binary) << data;
  }
  std::string Read(std::string_view name) const {
    // A file that can't be opened reads as an empty string, so a failed decryption also shows up
    // as a mismatch in the caller's comparison.
    std::ifstream in(File(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Runs the openssl command line with these arguments; true on exit status 0.
  static bool OpenSSL(std::vector<std::string> args) {
    // The program name goes in as argv[0] before any pointer is taken, since inserting later would
    // move the strings that argv points into.
    args.insert(args.begin(), "openssl");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns an error number, not -1, so anything but 0 is a failure.
    if (::posix_spawnp(&pid, "openssl", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    // A child killed by a signal has no exit status, so WIFEXITED is tested first and such a child
    // counts as failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Opens a package as TaxCore would, with the openssl command line alone:
  // the private key decrypts the AES key and IV, which decrypt the payload.
  // With nopad the PKCS#7 padding is kept in the result.
  std::string Open(const Package& p, bool nopad = false) {
    Write("key.enc", base::Base64Decode(p.Key).value());
    Write("iv.enc", base::Base64Decode(p.IV).value());
    Write("payload.enc", base::Base64Decode(p.Payload).value());
    const std::string pem = File("private.pem");
    // EXPECT is used in this function because the ASSERT macros need a void return type. After a
    // failed step the rest still runs, and the test is marked as failed.
    EXPECT_TRUE(OpenSSL({"pkeyutl", "-decrypt", "-inkey", pem, "-pkeyopt", "rsa_padding_mode:pkcs1", "-in",
                         File("key.enc"), "-out", File("key.bin")}));
    EXPECT_TRUE(OpenSSL({"pkeyutl", "-decrypt", "-inkey", pem, "-pkeyopt", "rsa_padding_mode:pkcs1", "-in",
                         File("iv.enc"), "-out", File("iv.bin")}));
    opened_key_ = Read("key.bin");
    opened_iv_ = Read("iv.bin");
    // The -K and -iv options take the raw values in hex, with no password derivation in between.
    std::vector<std::string> args = {"enc", "-d", "-aes-256-cbc", "-K", base::HexLower(opened_key_), "-iv",
                                     base::HexLower(opened_iv_), "-in", File("payload.enc"), "-out",
                                     File("payload.bin")};
    // Without this option openssl checks and strips the padding itself, so an ordinary Open also
    // fails on malformed padding.
    if (nopad) args.push_back("-nopad");
    EXPECT_TRUE(OpenSSL(args));
    return Read("payload.bin");
  }

  testing::TempDir tmp_{"mizo-auditpkg"};
  std::string dir_;
  std::string opened_key_;
  std::string opened_iv_;
};

TEST_F(AuditPackage, OpensWithTheOpenSSLCommandLine) {
  const base::Time at = base::Date(2024, 3, 5, 11, 20, 30, 120'000'000, base::Location::Fixed("", 3600));
  // The {} is an empty random source, so Seal falls back to SecureRandom. The key and IV can't be
  // known in advance here; the test checks their sizes and that a second package has different
  // ones.
  auto p = Build("ABCD1234", R"({"invoiceType": 0, "note": "a<b"})", R"({"invoiceNumber":"ABCD1234-ABCD1234-7"})",
                 TestKey(), {}, at);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->UID, "ABCD1234");
  EXPECT_EQ(p->SDCDatetime, at.UTC());

  // The request is embedded compacted, with Go's escaping.
  EXPECT_EQ(Open(*p),
            R"({"request":{"invoiceType":0,"note":"a\u003cb"},"result":{"invoiceNumber":"ABCD1234-ABCD1234-7"}})");
  EXPECT_EQ(opened_key_.size(), 32u);
  EXPECT_EQ(opened_iv_.size(), 16u);
  // RSA-2048 ciphertexts, not the bare IV.
  EXPECT_EQ(base::Base64Decode(p->Key)->size(), 256u);
  EXPECT_EQ(base::Base64Decode(p->IV)->size(), 256u);

  // Fresh secrets for every package.
  const std::string first_key = opened_key_;
  const std::string first_iv = opened_iv_;
  auto again = Build("ABCD1234", "{}", "{}", TestKey(), {}, at);
  ASSERT_TRUE(again);
  EXPECT_EQ(Open(*again), R"({"request":{},"result":{}})");
  EXPECT_NE(opened_key_, first_key);
  EXPECT_NE(opened_iv_, first_iv);
}

// The writer's texts are already in the form that Raw gives, so taking them
// as they are seals the very same plaintext: under the same key and IV the
// two payloads are equal byte for byte.
TEST_F(AuditPackage, WriterTextsSealTheSameBytesEitherWay) {
  const auto written = [](auto&& write) {
    base::json::Writer w;
    write(w);
    return w.Finish().value();
  };
  // Every byte that the writer escapes, and what it keeps verbatim.
  const std::string awkward = written([](base::json::Writer& w) {
    w.BeginObject();
    w.Key("html").String("<a href=\"x\">&amp;</a>");
    w.Key("separators").String("line\xe2\x80\xa8para\xe2\x80\xa9");
    // Two kinds of invalid UTF-8: 0xff can't occur at all, and 0xc3 needs a continuation byte but
    // is followed by a parenthesis.
    w.Key("invalid").String("\xff\xc3(");
    // The explicit length of 10 is needed because the text starts with a NUL byte, at which a
    // plain C string would end.
    w.Key("controls").String(std::string("\0\x01\b\f\n\r\t\x1f\\/", 10));
    w.Key("text").String("\xd0\x88\xd0\xb5\xd0\xb4\xd0\xb0\xd0\xbd \xf0\x9f\x98\x80");
    // The member name itself holds characters to escape, so names are covered as well as values.
    w.Key("<key>").Array(std::vector<int>{1, 2}, [](base::json::Writer& a, int n) { a.Int(n); });
    w.Key("amount").Number("2.50");
    w.Key("exp").Number("-1.5e+10");
    w.Key("none").Null();
    w.Key("yes").Bool(true);
    w.Key("empty").BeginObject().EndObject();
    w.EndObject();
  });
  const std::string plain = written([](base::json::Writer& w) { w.String("plain"); });
  // Makes sure the sample really contains an escape; without one, the comparison below would prove
  // little.
  ASSERT_NE(awkward.find("\\u003c"), std::string::npos) << awkward;

  struct Case {
    std::string request, result, sealed;
  };
  // The expected texts contain the writer's output unchanged, so any rewriting by either path
  // shows up. The last case pins down that an empty text becomes null on both.
  const Case cases[] = {
      {awkward, plain, R"({"request":)" + awkward + R"(,"result":"plain"})"},
      {plain, awkward, R"({"request":"plain","result":)" + awkward + "}"},
      {"", "", R"({"request":null,"result":null})"},
  };
  for (const Case& c : cases) {
    // Two sources starting at 9 give both builds the same key and IV, and CBC is then
    // deterministic, so the payloads can be compared. The Key and IV fields can't be: PKCS#1 v1.5
    // padding is random, so they differ between builds even for equal secrets.
    auto raw = Build("U", c.request, c.result, TestKey(), Counting(9), {});
    auto taken = Build("U", Encoded{c.request}, Encoded{c.result}, TestKey(), Counting(9), {});
    ASSERT_TRUE(raw) << raw.error().Message();
    ASSERT_TRUE(taken) << taken.error().Message();
    EXPECT_EQ(taken->Payload, raw->Payload) << c.sealed;
    EXPECT_EQ(Open(*taken), c.sealed);
  }
}

TEST_F(AuditPackage, DrawsTheKeyAndThenTheIVFromTheRandomSource) {
  std::vector<size_t> sizes;
  auto p = Build("U", "1", "2", TestKey(), Counting(0x40, &sizes), {});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(sizes, (std::vector<size_t>{32, 16}));
  EXPECT_EQ(Open(*p), R"({"request":1,"result":2})");
  // The key takes the 32 bytes 0x40 to 0x5f, so the IV goes on at 0x60.
  EXPECT_EQ(opened_key_, Pattern(0x40, 32));
  EXPECT_EQ(opened_iv_, Pattern(0x60, 16));
}

TEST_F(AuditPackage, PadsByPKCS7) {
  // {"request":R,"result":S} is 22 bytes plus R and S.
  struct Case {
    const char* result;
    size_t plaintext;
    std::string padding;
  };
  // R is 12345 throughout, so five bytes of S make 22 + 5 + 5 = 32, an aligned text that gains a
  // whole block of 0x10. Six bytes make 33, which needs 15 bytes of 0x0f. Both end at 48.
  const Case cases[] = {
      {"12345", 32, std::string(16, '\x10')},
      {"123456", 33, std::string(15, '\x0f')},
  };
  for (const Case& c : cases) {
    auto p = Build("U", "12345", c.result, TestKey(), Counting(1), {});
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(base::Base64Decode(p->Payload)->size(), 48u) << c.plaintext;
    const std::string opened = Open(*p, /*nopad=*/true);
    ASSERT_EQ(opened.size(), 48u) << c.plaintext;
    EXPECT_EQ(opened.substr(c.plaintext), c.padding) << c.plaintext;
  }

  struct PadCase {
    size_t length;
    size_t padded;
  };
  // The lengths lie on and around block edges: an empty text still gets a full block, 15 and 47
  // get a single byte of value 1, and 16 grows to 32.
  for (const PadCase& c : {PadCase{0, 16}, PadCase{1, 16}, PadCase{15, 16}, PadCase{16, 32}, PadCase{47, 48}}) {
    const std::string padded = PadPKCS7(std::string(c.length, 'x'));
    ASSERT_EQ(padded.size(), c.padded) << c.length;
    EXPECT_EQ(padded.substr(c.length), std::string(c.padded - c.length, static_cast<char>(c.padded - c.length)));
  }
}

TEST_F(AuditPackage, Failures) {
  auto no_key = Build("U", "{}", "{}", nullptr, {}, {});
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().Message(), "audit: TaxCore RSA public key is required");

  // A truncated object must be refused even though it is one of two texts and the other is valid.
  EXPECT_FALSE(Build("U", "{", "{}", TestKey(), {}, {}));

  const base::Error drained = base::New("entropy gone");
  int calls = 0;
  auto failing = [&](std::span<uint8_t>) -> base::Result<void> {
    // The first draw, for the key, succeeds and the second, for the IV, fails. The source's own
    // error has to come back from Build.
    return ++calls == 2 ? base::Fail(drained) : base::Ok();
  };
  auto no_iv = Build("U", "{}", "{}", TestKey(), failing, {});
  ASSERT_FALSE(no_iv);
  EXPECT_EQ(no_iv.error(), drained);

  PKey ec(EVP_EC_gen("P-256"));
  ASSERT_TRUE(ec);
  // An EC key can't do RSA encryption. The prefix checked below fits both the setup error and the
  // encryption error, so the test doesn't depend on which step refuses the key.
  auto not_rsa = Build("U", "{}", "{}", ec.get(), {}, {});
  ASSERT_FALSE(not_rsa);
  EXPECT_TRUE(not_rsa.error().Message().starts_with("audit: RSA encryption")) << not_rsa.error().Message();
}

TEST_F(AuditPackage, JSONForm) {
  // UID and SDCDatetime are filled in here so that the exact comparison below would reveal them if
  // they got into the JSON.
  const Package p{.UID = "U", .Payload = "cGF5", .Key = "a2V5", .IV = "aXY=", .SDCDatetime = base::NowUTC()};
  EXPECT_EQ(EncodePackage(p), R"({"payload":"cGF5","key":"a2V5","iv":"aXY="})");

  // Names in other letter cases, a different member order and an unknown member are all accepted;
  // the two fields outside the JSON form keep their defaults.
  auto back = DecodePackage(R"({"IV":"aXY=","Payload":"cGF5","key":"a2V5","extra":1})");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, (Package{.Payload = "cGF5", .Key = "a2V5", .IV = "aXY="}));

  EXPECT_TRUE(DecodePackage("null"));
  // In turn: no text at all, an array instead of an object, a number where a string belongs, a
  // missing closing brace, and text after the end of the object.
  for (std::string_view bad : {"", "[]", R"({"payload":1})", "{\"payload\":\"x\"", "{} x"}) {
    EXPECT_FALSE(DecodePackage(bad)) << bad;
  }
}

}  // namespace
}  // namespace mizo::audit
