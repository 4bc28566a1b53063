#include <gtest/gtest.h>

#include "core/wmi/bitlocker.h"
#include "core/wmi/wmi_session.h"
#include "platform/emulated/emulated_wmi.h"

namespace kd {
namespace {

using sys::Variant;
using T = Variant::Type;

constexpr const char* bitlocker_ns = "root\\CIMV2\\Security\\MicrosoftVolumeEncryption";

class WmiHost : public sys::Host {
  public:
    explicit WmiHost(std::set<std::string> missing = {}) : wmi_(std::move(missing)) {}
    sys::Wmi& wmi() override { return wmi_; }
    emulated::EmulatedWmi& emulated() { return wmi_; }

  private:
    emulated::EmulatedWmi wmi_;
};

struct Scope {
    WmiHost* host;
    sys::ScopedHost scope;
    explicit Scope(std::set<std::string> missing = {})
        : Scope(std::make_unique<WmiHost>(std::move(missing))) {}

  private:
    explicit Scope(std::unique_ptr<WmiHost> h) : host(h.get()), scope(std::move(h)) {}
};

TEST(Wmi, FormatHresultAndQuoting) {
    EXPECT_EQ(format_hresult(Error{0x8004100E, ""}), "HRESULT 0x8004100E");
    EXPECT_EQ(format_hresult(Error{0x80070005, "Access is denied."}),
              "Access is denied. [0x80070005]");
    EXPECT_EQ(format_hresult(Error{0, ""}), "HRESULT 0x00000000");
    EXPECT_EQ(quote_wql(R"(\\?\Volume{1}\)"), R"(\\\\?\\Volume{1}\\)");
    EXPECT_EQ(quote_wql(R"(a"b)"), R"(a\"b)");
}

TEST(Wmi, ConnectFailureNamesTheNamespaceAndReleasesEverything) {
    Scope s({bitlocker_ns});
    auto session = WmiSession::connect(bitlocker_ns);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(),
              "the WMI namespace root\\CIMV2\\Security\\MicrosoftVolumeEncryption is unavailable: "
              "HRESULT 0x8004100E");
    EXPECT_EQ(s.host->emulated().live_objects(), 0u);
}

TEST(Wmi, QueryFiltersOnQuotedValuesAndReleasesObjects) {
    Scope s;
    const std::string id = R"(\\?\Volume{0c1d}\)";
    s.host->emulated().add_instance(
        "root\\CIMV2", "Win32_ShadowCopy",
        {{"ID", Variant::bstr("{a\"1}")}, {"DeviceObject", Variant::bstr(id)}});
    s.host->emulated().add_instance("root\\CIMV2", "Win32_ShadowCopy",
                                    {{"ID", Variant::bstr("{b}")}});
    {
        auto session = WmiSession::connect("root\\CIMV2");
        ASSERT_TRUE(session.has_value()) << session.error();
        auto found = query(*session, "SELECT ID, DeviceObject FROM Win32_ShadowCopy WHERE ID='" +
                                         quote_wql("{a\"1}") + "'");
        ASSERT_TRUE(found.has_value()) << found.error();
        ASSERT_EQ(found->size(), 1u);
        EXPECT_EQ(read_text((*found)[0].get(), "DeviceObject"), id);
        auto all = query(*session, "SELECT * FROM Win32_ShadowCopy");
        ASSERT_TRUE(all.has_value());
        EXPECT_EQ(all->size(), 2u);
        auto bad = query(*session, "SELECT * FROM");
        ASSERT_FALSE(bad.has_value());
        EXPECT_EQ(bad.error(), "query failed: HRESULT 0x80041017");
    }
    EXPECT_EQ(s.host->emulated().live_objects(), 0u);
}

TEST(Wmi, UnsignedAndTextProperties) {
    Scope s;
    s.host->emulated().add_instance("root\\CIMV2", "X",
                                    {{"neg", Variant::of(T::I4, -1)},
                                     {"i2", Variant::of(T::I2, 5)},
                                     {"ui1", Variant::of(T::UI1, 7)},
                                     {"ui4", Variant::of(T::UI4, 4294967295)},
                                     {"text", Variant::bstr("7")},
                                     {"flag", Variant::of(T::Bool, 1)}});
    auto session = WmiSession::connect("root\\CIMV2");
    ASSERT_TRUE(session.has_value());
    auto objs = query(*session, "SELECT * FROM X");
    ASSERT_TRUE(objs.has_value());
    const sys::ComObject o = (*objs)[0].get();
    EXPECT_EQ(read_unsigned(o, "neg"), std::nullopt);
    EXPECT_EQ(read_unsigned(o, "i2"), 5u);
    EXPECT_EQ(read_unsigned(o, "ui1"), 7u);
    EXPECT_EQ(read_unsigned(o, "ui4"), 4294967295u);
    EXPECT_EQ(read_unsigned(o, "text"), std::nullopt);
    EXPECT_EQ(read_unsigned(o, "flag"), std::nullopt);
    EXPECT_EQ(read_unsigned(o, "missing"), std::nullopt);
    EXPECT_EQ(read_text(o, "text"), std::optional<std::string>("7"));
    EXPECT_EQ(read_text(o, "i2"), std::nullopt);
}

TEST(BitLocker, TextsPerVolume) {
    Scope s;
    auto add = [&](const char* id, std::optional<std::int64_t> conversion,
                   std::optional<std::int64_t> protection) {
        emulated::WmiProperties p;
        if (id) p["DeviceID"] = Variant::bstr(id);
        if (conversion) p["ConversionStatus"] = Variant::of(T::UI4, *conversion);
        if (protection) p["ProtectionStatus"] = Variant::of(T::UI4, *protection);
        s.host->emulated().add_instance(bitlocker_ns, "Win32_EncryptableVolume", p);
    };
    add("V0", 0, 0);
    add("V1", 1, 1);
    add("V2", 1, 2);
    add("V3", 4, 1);
    add("V4", 7, 1);
    add("V5", 3, 9);
    add("V6", std::nullopt, 0);
    add("V7", 2, std::nullopt);
    add(nullptr, 1, 1);
    add("V8", 5, 0);
    add("V8", 1, 1);  // a later object for the same volume replaces the earlier one

    const BitLockerTable table = read_bitlocker();
    const std::pair<const char*, const char*> cases[] = {
        {"V0", "not encrypted, protection off"},
        {"V1", "encrypted, protection on"},
        {"V2", "encrypted, locked"},
        {"V3", "encryption paused (partly encrypted), protection on"},
        {"V4", "BitLocker conversion state 7"},
        {"V5", "decryption in progress, protection state 9"},
        {"V6", "BitLocker conversion state 4294967295"},
        {"V7", "encryption in progress, locked"},
        {"V8", "encrypted, protection on"},
        {"EFI", "not managed by BitLocker"},
    };
    for (const auto& [volume, text] : cases)
        EXPECT_EQ(bitlocker_text(table, volume), text) << volume;
    EXPECT_EQ(s.host->emulated().live_objects(), 0u);
}

TEST(BitLocker, MissingNamespaceIsTheTextForEveryVolume) {
    Scope s({bitlocker_ns});
    const BitLockerTable table = read_bitlocker();
    const std::string expected =
        "BitLocker WMI namespace unavailable - the BitLocker feature may not be installed [the WMI "
        "namespace root\\CIMV2\\Security\\MicrosoftVolumeEncryption is unavailable: HRESULT "
        "0x8004100E]";
    EXPECT_EQ(bitlocker_text(table, "V0"), expected);
    EXPECT_EQ(bitlocker_text(table, "anything"), expected);
}

}  // namespace
}  // namespace kd
