#pragma once

// SNMP and WSD settings read from a small file of "key = value" lines, and the providers that
// answer the service's queries from them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ctl/Output.h"
#include "fenwari/Authorisation.h"
#include "fenwari/Community.h"
#include "fenwari/ISnmpSettings.h"
#include "fenwari/IWsdPrintSettings.h"
#include "fenwari/testing/SimulatedService.h"

namespace fenwari_tools {

using namespace quelt::iface::fenwari;

// Prints one line on standard output, whole, from any thread.
void Say(const std::string& line);

// What the providers answer, in the simulated service's structs of a provider's answers.
using SnmpValues = testkit::SnmpSettingsValues;
using WsdValues = testkit::WsdPrintSettingsValues;

struct Settings {
    bool hasSnmp = false;
    bool hasWsd = false;
    SnmpValues snmp;
    WsdValues wsd;
};

// Parses the settings text. Keys: snmp.enabled, snmp.job_mib_enabled, snmp.v1v2c_enabled,
// snmp.v1v2c_write_access_enabled, snmp.community (name ro|rw, repeatable), snmp.authorisation
// (user password ro|rw, repeatable), snmp.v3_engine_id, snmp.quelt_mib_enabled,
// snmp.mavrel_mib_enabled, snmp.ppm_ppg_mib_enabled, wsd.enabled, wsd.metadata_version,
// wsd.endpoint_reference_address, wsd.x_address, wsd.instance_id. '#' starts a comment.
// On a malformed line returns false and describes it in `error`.
bool ParseSettings(const std::string& text, Settings& settings, std::string& error);

// The largest settings file read: a file of a few lines, not whatever a mistaken name finds.
constexpr std::size_t kMaxSettingsBytes = std::size_t{1} << 20;

// Reads the settings file at `path` and parses it. On failure returns false and describes it in
// `error`: a file that cannot be opened or read with the system's reason and the path, a larger
// one than kMaxSettingsBytes, or the path and the malformed line.
bool ReadSettingsFile(const std::string& path, Settings& settings, std::string& error);

// Answers from fixed values and prints each query it answered, in `format`.
class SnmpProvider : public ISnmpSettings {
public:
    explicit SnmpProvider(SnmpValues values, ctl::Format format = ctl::Format::Text)
        : values_(std::move(values)), format_(format) {}
    bool getEnabled() override { return Answer("getEnabled", values_.enabled); }
    bool getJobMibEnabled() override { return Answer("getJobMibEnabled", values_.jobMibEnabled); }
    bool getV1V2cEnabled() override { return Answer("getV1V2cEnabled", values_.v1v2cEnabled); }
    bool getV1V2cWriteAccessEnabled() override {
        return Answer("getV1V2cWriteAccessEnabled", values_.v1v2cWriteAccessEnabled);
    }
    std::vector<Community> getV1V2cCommunities() override { return Answer("getV1V2cCommunities", values_.communities); }
    std::vector<Authorisation> getAuthorisations() override {
        return Answer("getAuthorisations", values_.authorisations);
    }
    std::string getV3EngineId() override { return Answer("getV3EngineId", values_.v3EngineId); }
    bool getQueltMibEnabled() override { return Answer("getQueltMibEnabled", values_.queltMibEnabled); }
    bool getMavrelMibEnabled() override { return Answer("getMavrelMibEnabled", values_.mavrelMibEnabled); }
    bool getPpmPpgMibEnabled() override { return Answer("getPpmPpgMibEnabled", values_.ppmPpgMibEnabled); }

private:
    template <class T>
    T Answer(const char* query, const T& value) {
        Say(ctl::AnsweredLine(format_, "snmp", query));
        return value;
    }
    SnmpValues values_;
    ctl::Format format_;
};

class WsdProvider : public IWsdPrintSettings {
public:
    explicit WsdProvider(WsdValues values, ctl::Format format = ctl::Format::Text)
        : values_(std::move(values)), format_(format) {}
    bool getEnabled() override { return Answer("getEnabled", values_.enabled); }
    std::int32_t getMetaDataVersion() override { return Answer("getMetaDataVersion", values_.metaDataVersion); }
    std::string getEndPointReferenceAddress() override {
        return Answer("getEndPointReferenceAddress", values_.endPointReferenceAddress);
    }
    std::string getXAddress() override { return Answer("getXAddress", values_.xAddress); }
    std::int32_t getWsdInstanceId() override { return Answer("getWsdInstanceId", values_.wsdInstanceId); }

private:
    template <class T>
    T Answer(const char* query, const T& value) {
        Say(ctl::AnsweredLine(format_, "wsd", query));
        return value;
    }
    WsdValues values_;
    ctl::Format format_;
};

}  // namespace fenwari_tools
