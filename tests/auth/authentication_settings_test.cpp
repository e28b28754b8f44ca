/*
 * Checks how authentication settings are read from JSON, validated and written out again. One
 * helper passes a section through Read and Validate and returns the complaint, another returns the
 * text that Serialize produces in its short or full form. Whole texts are compared, so a different
 * key order, message wording or set of fields makes these tests fail.
 */
#include <gtest/gtest.h>

#include <qz/auth/authentication_settings.h>
#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>

#include "auth/authentication_settings_impl.h"

namespace QZ::Testing {
namespace {

JSON::JIStream parse(const std::string& text) {
  JSON::JIStream object;
  EXPECT_TRUE(object.Parse(text)) << text;
  return object;
}

/// The refused key, the validation message, or nothing.
std::string complaintAbout(const std::string& text) {
  const JSON::JIStream section = parse(text);
  AuthenticationSettingsImpl settings;
  StringView complaint;
  // Validate runs after a successful Read, so a refused key hides later complaints:
  // {"timeoutInSeconds":"60"} has no URL either, yet yields "timeoutInSeconds".
  const bool accepted = settings.Read(section, &complaint) && settings.Validate(complaint);
  // A refusal must give its reason, and an accepted section must leave the complaint empty.
  EXPECT_EQ(accepted, complaint.empty());
  return complaint.ToString();
}

std::string write(const AuthenticationSettingsImpl& settings, bool full) {
  JSON::JOStream out;
  settings.Serialize(out, full);
  return out.ToString();
}

TEST(AuthenticationSettings, SectionsAreRefusedByKeyOrWithAMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"keywardURL":"k","monitoringUsers":[]})", ""},
      {R"({"registryURL":"r","onPremiseMode":true})", ""},
      {R"({"keywardURL":"k","registryURL":"r"})",
       "keywardURL and registryURL fields cannot be set together (it is one or the other)."},
      {"{}",
       "keywardURL or registryURL fields must be set into the authentication section (it is one or the "
       "other)."},
      {R"({"useSubProcess":false,"registryURL":"r"})",
       "useSubProcess cannot be set to false if registryURL is also set (incompatibility)."},
      {R"({"keywardURL":"k","onPremiseMode":true})",
       "onPremiseMode cannot be set to true if registryURL is not set (dependency)."},
      {R"({"timeoutInSeconds":"60"})", "timeoutInSeconds"},
      {R"({"monitoringUsers":[1]})", "monitoringUsers"},
      {R"({"authNodePort":1e300})", "authNodePort"},
      {R"({"keywardURL":null})", "keywardURL"},
      {R"({"other":[]})", "other"},
  };
  for (const auto& [section, complaint] : cases) EXPECT_EQ(complaintAbout(section), complaint) << section;
}

TEST(AuthenticationSettings, BothWrittenFormsLeaveOutTheServiceSecret) {
  AuthenticationSettingsImpl settings;
  // The input tests the conversions too: port 3000.9 is cut to 3000, the empty monitoring user is
  // dropped, and the unknown "other" inside casSecretManagement is accepted but not written. The
  // timeout keeps its fraction.
  ASSERT_TRUE(settings.Read(parse(R"({"registryURL":"r","authNodePort":3000.9,"timeoutInSeconds":2.5,
      "monitoringUsers":["a","","b"],"casSecretManagement":{"casSecretManagementType":"cloud","other":1,
      "casSecretManagementOutput":"o","casSecretManagementClasspath":"c","casSecretManagementSettings":"s",
      "casSecretManagementLogback":"l"}})"),
                            nullptr));
  const std::string secret = R"({"key":"hush","name":"service"})";
  settings.ReadServiceSecret(parse(secret));

  // The short form leaves out the port, the users, useSubProcess and the secret management. Exact
  // comparison also proves that "hush" is in neither form.
  EXPECT_EQ(write(settings, false), R"({"onPremiseMode":false,"registryURL":"r","timeoutInSeconds":2.5})");
  EXPECT_EQ(write(settings, true),
            R"({"authNodePort":3000,"casSecretManagement":{"casSecretManagementClasspath":"c",)"
            R"("casSecretManagementLogback":"l","casSecretManagementOutput":"o",)"
            R"("casSecretManagementSettings":"s","casSecretManagementType":"cloud"},)"
            R"("monitoringUsers":["a","b"],"onPremiseMode":false,"registryURL":"r",)"
            R"("timeoutInSeconds":2.5,"useSubProcess":true})");

  JSON::JOStream answer;
  settings.WriteServiceSecret(answer);
  EXPECT_EQ(answer.ToString(), secret);
}

TEST(AuthenticationSettings, AKeywardUrlFoundInTheRegistryIsWrittenInItsPlace) {
  AuthenticationSettings handle;
  // The setters act on a temporary copy, and the handle sees the result: copies share one
  // implementation.
  AuthenticationSettings(handle).SetRegistryURL("r").SetOnPremiseMode(true);
  const AuthenticationSettingsImpl& settings = *handle.GetImpl();
  EXPECT_TRUE(settings.useSubProcess);

  JSON::JOStream out;
  settings.SerializeTo("found", out, false);
  EXPECT_EQ(out.ToString(), R"({"keywardURL":"found","onPremiseMode":true,"timeoutInSeconds":60})");
  // The text just written has keywardURL where the settings have registryURL, so its URLs differ;
  // the plain short form keeps registryURL and matches.
  EXPECT_FALSE(settings.HasSameUrls(JSON::JIStream(out)));
  EXPECT_TRUE(settings.HasSameUrls(parse(write(settings, false))));
}

}  // namespace
}  // namespace QZ::Testing
