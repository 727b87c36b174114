/*
 * Tests the pieces of signed envelope checking and the working key certificate check built from
 * them. canonical_json_bytes gives the one byte form that a root signs. printable_field,
 * decode_base64_strict, root_key_from_hex and parse_rfc3339 each accept only a narrow form.
 * verify_working_key_certificate reads an envelope of cert and signature, checks the root
 * signature over cert's canonical bytes, then checks the fields in a fixed order and returns the
 * first failing check's error text or the working key. verify_with_any_key tries a list of such
 * keys in turn.
 */
#include <gtest/gtest.h>

#include "json/reader.h"
#include "signed_envelope/signed_envelope.h"
#include "support/test_signing.h"

namespace kvx::signed_envelope {
namespace {

using nlohmann::json;

TEST(CanonicalJson, TheOneByteForm) {
  // As these cases show, the canonical form has no blanks. Members are sorted by their raw bytes,
  // so "B" comes before "b" and the two-byte é comes after "z", and the last of duplicate keys is
  // kept. Only the quote, the backslash and control characters are escaped, using short forms
  // where they exist; the slash, DEL and non-ASCII bytes stay raw. Integers keep every digit
  // within the 64-bit ranges, and other numbers keep a fraction or exponent, so 1e2 becomes 100.0
  // and 2^64 becomes a double.
  const struct {
    const char* input;
    const char* canonical;
  } cases[] = {
      {R"( { "b" : 1 , "a" : [ true , false , null ] } )", R"({"a":[true,false,null],"b":1})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"b":{"d":1,"c":2},"B":0,"\u00e9":3,"z":4})", "{\"B\":0,\"b\":{\"c\":2,\"d\":1},\"z\":4,\"\xc3\xa9\":3}"},
      {R"(["\"\\\/\b\f\n\r\t\u0001\u001f\u007f\u00e9"])", "[\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\"]"},
      {R"([0,-5,18446744073709551615,-9223372036854775808])", R"([0,-5,18446744073709551615,-9223372036854775808])"},
      {R"([1.5,35.0,1e2,0.1,-0.0,1e16,1.5e-7,2.5E300,0.000125])",
       R"([1.5,35.0,100.0,0.1,-0.0,1e16,1.5e-7,2.5e300,0.000125])"},
      {R"([18446744073709551616])", R"([1.8446744073709552e19])"},
      {R"({})", R"({})"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_json_bytes(json::parse(c.input)), c.canonical) << c.input;
}

TEST(PrintableField, TextsAndErrors) {
  // A printable field must be a string of 1 to 128 bytes, each printable ASCII other than the
  // quote and the backslash. A missing key, any other JSON type or a non-object container gives
  // "field has wrong type" instead.
  const json object = {{"ok", "release-signing"}, {"number", 1},          {"empty", ""},
                       {"tab", "a\tb"},            {"quote", "a\"b"},      {"backslash", "a\\b"},
                       {"long", std::string(129, 'a')}, {"max", std::string(128, 'a')}, {"high", "caf\xc3\xa9"},
                       {"delete", "a\x7f"}};
  EXPECT_EQ(printable_field(object, "ok"), "release-signing");
  EXPECT_EQ(printable_field(object, "max"), std::string(128, 'a'));
  for (const char* key : {"number", "missing"}) EXPECT_EQ(printable_field(object, key).error(), "field has wrong type");
  for (const char* key : {"empty", "tab", "quote", "backslash", "long", "high", "delete"}) {
    EXPECT_EQ(printable_field(object, key).error(), "field must be printable ASCII") << key;
  }
  EXPECT_EQ(printable_field(json::array(), "ok").error(), "field has wrong type");
}

TEST(Base64, StrictAndCanonical) {
  // Only the standard alphabet with padding is taken: the length is a multiple of four, "="
  // appears only at the end and at most twice, unused low bits before the padding must be zero,
  // and blanks or URL-safe letters are refused. Empty input decodes to empty output.
  EXPECT_EQ(decode_base64_strict("QUJD"), "ABC");
  EXPECT_EQ(decode_base64_strict("QQ=="), "A");
  EXPECT_EQ(decode_base64_strict("QUI="), "AB");
  EXPECT_EQ(decode_base64_strict(""), "");
  for (const char* bad : {"QR==", "QUJ=", "QQ", "QQ=", "QQ===", "QUJD\n", " QUJD", "QU JD", "QU=D", "QUJD====",
                          "QUJ-", "QUJ_", "Q"}) {
    EXPECT_FALSE(decode_base64_strict(bad).has_value()) << bad;
  }
}

TEST(RootKey, FromLowercaseHex) {
  const auto& root = test::test_release_root();
  // The key is accepted only as exactly 64 lowercase hex digits. Upper case, one digit short, one
  // digit over, empty text and bytes that are no curve point are all refused.
  const auto key = root_key_from_hex(root.public_key_hex());
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, root.public_key());
  std::string upper = root.public_key_hex();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& bad : {std::string(), upper, root.public_key_hex().substr(1), root.public_key_hex() + "0",
                                 std::string("0200000000000000000000000000000000000000000000000000000000000000")}) {
    EXPECT_FALSE(root_key_from_hex(bad).has_value()) << bad;
  }
}

TEST(Rfc3339, FormsAndInstants) {
  // Results are nanoseconds since the Unix epoch, here 1,767,225,600 seconds times 10^9. The
  // offset forms below name the same instant: 01:30 at +01:30 and 23:00 at -01:00 the day before
  // both fall on midnight UTC.
  const std::int64_t base = 1'767'225'600LL * 1'000'000'000;  // 2026-01-01T00:00:00Z
  EXPECT_EQ(parse_rfc3339("2026-01-01T00:00:00Z"), base);
  EXPECT_EQ(parse_rfc3339("2026-01-01t00:00:00z"), base);
  EXPECT_EQ(parse_rfc3339("2026-01-01 00:00:00Z"), base);
  EXPECT_EQ(parse_rfc3339("2026-01-01T01:30:00+01:30"), base);
  EXPECT_EQ(parse_rfc3339("2025-12-31T23:00:00-01:00"), base);
  EXPECT_EQ(parse_rfc3339("2026-01-01T00:00:00.5Z"), base + 500'000'000);
  // Fraction digits past the ninth are dropped, not rounded: .1234567891 gives 123,456,789 ns.
  EXPECT_EQ(parse_rfc3339("2026-01-01T00:00:00.1234567891Z"), base + 123'456'789);
  EXPECT_EQ(parse_rfc3339("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(parse_rfc3339("1969-12-31T23:59:59Z"), -1'000'000'000);
  EXPECT_EQ(parse_rfc3339("2024-02-29T00:00:00Z"), 1'709'164'800LL * 1'000'000'000);
  // Instants outside the signed 64-bit nanosecond range, about 292 years either side of 1970,
  // clamp to its ends instead of failing.
  EXPECT_EQ(parse_rfc3339("9999-12-31T23:59:59Z"), INT64_MAX);
  EXPECT_EQ(parse_rfc3339("0000-01-01T00:00:00Z"), INT64_MIN);
  // Refused are a missing time or zone, second 60, hour 24, minute 60, the 29th of February in a
  // common year, month or day out of range, any other separator, an empty fraction, an offset
  // without a colon or of 24 hours, trailing text, a sign before the year, one-digit fields and
  // zone names.
  for (const char* bad : {"", "2026-01-01", "2026-01-01T00:00:00", "2026-01-01T00:00:60Z", "2026-01-01T24:00:00Z",
                          "2026-01-01T00:60:00Z", "2026-02-29T00:00:00Z", "2026-13-01T00:00:00Z",
                          "2026-00-01T00:00:00Z", "2026-01-00T00:00:00Z", "2026-01-01X00:00:00Z",
                          "2026-01-01T00:00:00.Z", "2026-01-01T00:00:00+0100", "2026-01-01T00:00:00+24:00",
                          "2026-01-01T00:00:00Z ", "+2026-01-01T00:00:00Z", "2026-1-01T00:00:00Z",
                          "2026-01-01T00:00:00UTC", "2026-01-01T0:00:00Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  }
}

// A working key certified from 2026-01-01 to 2026-04-01 (exactly 90 days), checked on 2026-02-01.
class Certificate : public ::testing::Test {
 protected:
  const test::TestSigningKey working = test::TestSigningKey::from_label("release working key");
  // The certificate spans exactly 90 days, the longest allowed, and now lies inside it. Each case
  // below changes one thing from this.
  const std::int64_t now = *parse_rfc3339("2026-02-01T00:00:00Z");
  // Key ids that must be refused as revoked. It stays empty unless a test adds one.
  std::set<std::string, std::less<>> revoked;

  json cert() const {
    return test::working_key_cert(working, kReleaseSigning, "2026-01-01T00:00:00Z", "2026-04-01T00:00:00Z");
  }
  // Every check uses the test release root's public key and expects the purpose kReleaseSigning.
  Result<WorkingKey> verify(const std::string& text, std::int64_t at) const {
    return verify_working_key_certificate(text, test::test_release_root().public_key(), revoked, at,
                                          kReleaseSigning);
  }
  Result<WorkingKey> verify(const std::string& text) const { return verify(text, now); }
  // After the change the fields are signed again by the test release root, so the case passes the
  // signature check and reaches the later checks.
  std::string signed_with(const std::function<void(json&)>& change) const {
    json fields = cert();
    change(fields);
    return test::signed_certificate_text(fields);
  }
};

TEST_F(Certificate, ValidCertificateGivesItsKey) {
  const auto key = verify(test::signed_certificate_text(cert()));
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(key->key_id, working.key_id());
  EXPECT_EQ(key->public_key, working.public_key());
}

TEST_F(Certificate, MemberOrderAndBlanksDoNotMatter) {
  const json fields = cert();
  const std::string signature = test::base64(test::test_release_root().sign(canonical_json_bytes(fields)));
  // The signature is over the canonical bytes, so it still holds for this hand-built text with the
  // signature first and cert pretty-printed.
  const std::string text = "{\n  \"signature\": \"" + signature + "\",\n  \"cert\": " + fields.dump(4) + "\n}";
  EXPECT_TRUE(verify(text).has_value());
}

TEST_F(Certificate, SizeLimitComesFirst) {
  const std::string valid = test::signed_certificate_text(cert());
  // 8,192 bytes, padding included, is the largest envelope accepted. One byte more fails on size
  // before any parsing, even for a valid certificate.
  EXPECT_TRUE(verify(valid + std::string(8192 - valid.size(), ' ')).has_value());
  EXPECT_EQ(verify(valid + std::string(8193 - valid.size(), ' ')).error(), "envelope too large");
}

// Every check, each reached by a certificate that passes all checks before it.
TEST_F(Certificate, EachCheckInItsOrder) {
  const auto& root = test::test_release_root();
  const auto other_root = test::TestSigningKey::from_label("not the release root");
  const auto other_key = test::TestSigningKey::from_label("another working key");
  const std::string root_signature = root.sign(canonical_json_bytes(cert()));
  const auto envelope = [](json members) { return members.dump(); };
  // These bytes are used only by the "public_key y = p" case below.
  const std::string p_little_endian =
      "\xed\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"
      "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f";
  const std::string no_point = std::string("\x02") + std::string(31, '\0');
  // A key on the curve whose Base64 has nonzero trailing bits: the last character one higher.
  std::string loose_key = working.public_key_base64();
  // Index 42 is the last data character of the 44 that encode 32 bytes. Its two low bits fall past
  // the key's 256 bits.
  loose_key[42] = static_cast<char>(loose_key[42] + 1);

  // The cases run in check order. First comes the envelope: an object of exactly cert and
  // signature, cert an object, signature strict Base64 of 64 bytes. Next comes cert's schema of
  // exactly six members, which is checked before the signature, so an added member fails as
  // schema. Then come the root signature, serial as a non-negative JSON integer (1.0 is refused),
  // purpose, key_id, not_before, not_after, the 90-day span, validity now, public_key and finally
  // key_id against the key. Each case with two faults shows that the earlier check reports.
  const struct {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"not JSON", "{\"cert\":", "malformed envelope"},
      {"an array", "[]", "malformed envelope"},
      {"one member", envelope({{"cert", cert()}}), "malformed envelope"},
      {"three members", envelope({{"cert", cert()}, {"signature", test::base64(root_signature)}, {"x", 1}}),
       "malformed envelope"},
      {"cert a string", envelope({{"cert", "x"}, {"signature", test::base64(root_signature)}}), "malformed envelope"},
      {"signature a number", envelope({{"cert", cert()}, {"signature", 1}}), "malformed envelope"},
      {"signature not Base64", envelope({{"cert", cert()}, {"signature", "***"}}), "malformed envelope"},
      {"signature of 63 bytes", envelope({{"cert", cert()}, {"signature", test::base64(root_signature.substr(1))}}),
       "malformed envelope"},
      {"seventh member, unsigned", envelope({{"cert", [&] { json c = cert(); c["x"] = 1; return c; }()},
                                             {"signature", test::base64(root_signature)}}),
       "fields do not match schema"},
      {"five members", signed_with([](json& c) { c.erase("serial"); }), "fields do not match schema"},
      {"a renamed member", signed_with([](json& c) { c.erase("serial"); c["serial_number"] = 1; }),
       "fields do not match schema"},
      {"signed by another root", test::signed_certificate_text(cert(), other_root), "signature not valid for root key"},
      {"signed by another root, bad serial", test::signed_certificate_text(
           [&] { json c = cert(); c["serial"] = -1; return c; }(), other_root), "signature not valid for root key"},
      {"signature over other fields", envelope({{"cert", [&] { json c = cert(); c["serial"] = 2; return c; }()},
                                                {"signature", test::base64(root_signature)}}),
       "signature not valid for root key"},
      {"serial -1", signed_with([](json& c) { c["serial"] = -1; }), "serial must be an integer"},
      {"serial 1.5", signed_with([](json& c) { c["serial"] = 1.5; }), "serial must be an integer"},
      {"serial 1.0", signed_with([](json& c) { c["serial"] = 1.0; }), "serial must be an integer"},
      {"serial a string", signed_with([](json& c) { c["serial"] = "1"; }), "serial must be an integer"},
      {"serial -1, bad purpose", signed_with([](json& c) { c["serial"] = -1; c["purpose"] = 1; }),
       "serial must be an integer"},
      {"purpose a number", signed_with([](json& c) { c["purpose"] = 1; }), "field has wrong type"},
      {"purpose with a tab", signed_with([](json& c) { c["purpose"] = "release\tsigning"; }),
       "field must be printable ASCII"},
      {"purpose model-signing", signed_with([](json& c) { c["purpose"] = kModelSigning; }),
       "certificate purpose does not match"},
      {"purpose in upper case", signed_with([](json& c) { c["purpose"] = "RELEASE-SIGNING"; }),
       "certificate purpose does not match"},
      {"key_id null", signed_with([](json& c) { c["key_id"] = nullptr; }), "field has wrong type"},
      {"key_id empty", signed_with([](json& c) { c["key_id"] = ""; }), "field must be printable ASCII"},
      {"not_before not a time", signed_with([](json& c) { c["not_before"] = "2026-01-01"; }), "invalid timestamp"},
      {"not_before a number", signed_with([](json& c) { c["not_before"] = 0; }), "field has wrong type"},
      {"not_after second 60", signed_with([](json& c) { c["not_after"] = "2026-04-01T00:00:60Z"; }),
       "invalid timestamp"},
      {"not_after 129 characters", signed_with([](json& c) { c["not_after"] = std::string(129, '1'); }),
       "field must be printable ASCII"},
      {"bad not_before before a bad not_after",
       signed_with([](json& c) { c["not_before"] = "x"; c["not_after"] = 1; }), "invalid timestamp"},
      {"90 days and a second", signed_with([](json& c) { c["not_after"] = "2026-04-01T00:00:01Z"; }),
       "working key validity too long"},
      {"90 days and a nanosecond", signed_with([](json& c) { c["not_after"] = "2026-04-01T00:00:00.000000001Z"; }),
       "working key validity too long"},
      {"90 days and a second through an offset",
       signed_with([](json& c) { c["not_after"] = "2026-04-01T01:00:01+01:00"; }), "working key validity too long"},
      {"negative span", signed_with([](json& c) { c["not_after"] = "2025-12-31T00:00:00Z"; }),
       "working key certificate not valid now"},
      {"not yet valid", signed_with([](json& c) { c["not_before"] = "2026-02-01T00:00:00.000000001Z"; }),
       "working key certificate not valid now"},
      {"expired", signed_with([](json& c) { c["not_after"] = "2026-01-31T23:59:59Z"; }),
       "working key certificate not valid now"},
      {"public_key a number", signed_with([](json& c) { c["public_key"] = 1; }), "field has wrong type"},
      {"public_key not Base64", signed_with([](json& c) { c["public_key"] = "@@@@"; }), "malformed public key"},
      {"public_key with trailing bits", signed_with([&](json& c) { c["public_key"] = loose_key; }),
       "malformed public key"},
      {"public_key of 31 bytes",
       signed_with([&](json& c) { c["public_key"] = test::base64(working.public_key_bytes().substr(1)); }),
       "malformed public key"},
      {"public_key not a point", signed_with([&](json& c) { c["public_key"] = test::base64(no_point); }),
       "malformed public key"},
      {"public_key y = p", signed_with([&](json& c) { c["public_key"] = test::base64(p_little_endian); }),
       "malformed public key"},
      {"key_id in upper case", signed_with([&](json& c) {
         // The key id is compared as exact text, so the right id in upper case does not match.
         std::string upper = working.key_id();
         for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         c["key_id"] = upper;
       }),
       "key id does not match public key"},
      {"key_id of another key", signed_with([&](json& c) { c["key_id"] = other_key.key_id(); }),
       "key id does not match public key"},
  };
  for (const auto& c : cases) {
    const auto result = verify(c.text);
    // ASSERT stops at the first case that wrongly verifies, naming it, rather than reading error()
    // from a result that holds a value.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

// The window is half-open: the certificate is valid from not_before itself up to the last
// nanosecond before not_after.
TEST_F(Certificate, ValidFromNotBeforeUntilJustBeforeNotAfter) {
  const std::string text = test::signed_certificate_text(cert());
  EXPECT_TRUE(verify(text, *parse_rfc3339("2026-01-01T00:00:00Z")).has_value());
  EXPECT_TRUE(verify(text, *parse_rfc3339("2026-03-31T23:59:59.999999999Z")).has_value());
  EXPECT_EQ(verify(text, *parse_rfc3339("2026-04-01T00:00:00Z")).error(), "working key certificate not valid now");
  EXPECT_EQ(verify(text, *parse_rfc3339("2025-12-31T23:59:59Z")).error(), "working key certificate not valid now");
}

TEST_F(Certificate, LargestSerialPasses) {
  // The serial takes the whole unsigned 64-bit range.
  EXPECT_TRUE(verify(signed_with([](json& c) { c["serial"] = UINT64_MAX; })).has_value());
}

TEST_F(Certificate, RevokedKeyIdIsRefusedAfterThePurpose) {
  revoked.insert(working.key_id());
  EXPECT_EQ(verify(test::signed_certificate_text(cert())).error(), "working key revoked");
  // The revocation check comes after the purpose check: a revoked key with the wrong purpose still
  // reports the purpose.
  EXPECT_EQ(verify(signed_with([](json& c) { c["purpose"] = kModelSigning; })).error(),
            "certificate purpose does not match");
}

TEST_F(Certificate, RootSignatureWithScalarPlusOrderIsRefused) {
  const json fields = cert();
  // The signature is changed by test::with_scalar_plus_order and must fail like any signature that
  // is not the root's.
  const std::string signature = test::with_scalar_plus_order(test::test_release_root().sign(canonical_json_bytes(fields)));
  const std::string text = json{{"cert", fields}, {"signature", test::base64(signature)}}.dump();
  EXPECT_EQ(verify(text).error(), "signature not valid for root key");
}

TEST_F(Certificate, DeepNestingIsRefusedWithoutACrash) {
  for (const std::size_t depth : {std::size_t{100'000}, std::size_t{4'000}}) {
    // The signature is empty as well, so the depth itself or a later check may give the error; the
    // test only requires an error, and no crash on 100,000 nested arrays.
    const std::string text = "{\"cert\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"signature\":\"\"}";
    EXPECT_TRUE(!verify(text).has_value());
  }
}

TEST(VerifyWithAnyKey, TriesTheKeysInOrder) {
  const auto first = test::TestSigningKey::from_label("first");
  const auto second = test::TestSigningKey::from_label("second");
  // Only the second key can verify this signature, so the first key alone fails, as do a changed
  // message and an empty key list.
  const auto signature = second.signature("payload");
  const std::vector<WorkingKey> keys = {{first.key_id(), first.public_key()}, {second.key_id(), second.public_key()}};
  EXPECT_TRUE(verify_with_any_key(keys, "payload", signature));
  EXPECT_FALSE(verify_with_any_key(std::span(keys).first(1), "payload", signature));
  EXPECT_FALSE(verify_with_any_key(keys, "payload!", signature));
  EXPECT_FALSE(verify_with_any_key({}, "payload", signature));
}

TEST(WorkingKeyBytes, KeyIdAndPoint) {
  const auto key = test::TestSigningKey::from_label("k");
  // key_id_of turns 32 key bytes into 64 lowercase hex digits. working_key_from_bytes refuses
  // bytes that are no curve point, and signature_from_bytes takes exactly 64 bytes.
  EXPECT_EQ(key_id_of(std::string(32, '\0')), "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
  EXPECT_EQ(working_key_from_bytes(key.public_key_bytes()), key.public_key());
  EXPECT_EQ(working_key_from_bytes(std::string("\x02") + std::string(31, '\0')).error(), "malformed public key");
  EXPECT_EQ(signature_from_bytes(std::string(63, 'x')), std::nullopt);
  EXPECT_TRUE(signature_from_bytes(std::string(64, 'x')).has_value());
}

}  // namespace
}  // namespace kvx::signed_envelope
