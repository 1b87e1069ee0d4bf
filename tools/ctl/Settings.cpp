/*
 * Loads a settings file into the Settings struct that the providers answer from, and prints output
 * lines under one lock. ReadSettingsFile collects the bytes up to a size limit and passes the text
 * to ParseSettings, which splits each line at '=' and converts the value with the small helpers
 * above it. The helpers only return false; ParseSettings adds the line number and ReadSettingsFile
 * the path. Parsing stops at the first bad line and leaves in the struct what was stored until
 * then, so its content counts only after a true result.
 */
#include "ctl/Settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "fenwari_locks/Locks.h"

namespace fenwari_tools {

void Say(const std::string& line) {
    static fenwari_locks::Mutex mutex;  // keeps the lines of threads whole
    fenwari_locks::Lock guard(mutex);
    std::fprintf(stdout, "%s\n", line.c_str());
    // Output to a pipe is buffered in blocks, and std::_Exit, which ends the tool on a signal or
    // timeout, need not flush it; without this, printed lines could arrive late or be lost.
    std::fflush(stdout);
}

namespace {

std::string Trim(const std::string& text) {
    // '\r' is included because the file is read in binary mode, so lines ending in CRLF still
    // carry it after getline.
    const char* blanks = " \t\r";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool ParseBool(const std::string& text, bool& value) {
    // The comma operator assigns first and then yields true as the result; text that matches
    // neither list leaves `value` untouched.
    if (text == "true" || text == "1" || text == "yes" || text == "on") return value = true, true;
    if (text == "false" || text == "0" || text == "no" || text == "off") return value = false, true;
    return false;
}

bool ParseInt(const std::string& text, std::int32_t& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    // long long and ERANGE: where long has 32 bits, strtol clamps a larger number into range.
    errno = 0;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    // The whole text must be a number: "12x" stops at 'x' and fails. 2147483648 fits long long but
    // exceeds INT32_MAX, so it fails too instead of wrapping in the cast.
    if (*end != '\0' || errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) return false;
    value = static_cast<std::int32_t>(parsed);
    return true;
}

bool ParseAccess(const std::string& text, bool& readwrite) {
    if (text == "rw") return readwrite = true, true;
    if (text == "ro") return readwrite = false, true;
    return false;
}

}  // namespace

bool ParseSettings(const std::string& text, Settings& settings, std::string& error) {
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        // Blank and comment lines count too, so the number in an error matches the one an editor
        // shows.
        ++number;
        // Cuts at the first '#' wherever it stands, so a value cannot contain one.
        std::size_t comment = line.find('#');
        if (comment != std::string::npos) line.erase(comment);
        line = Trim(line);
        if (line.empty()) continue;
        std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            error = "line " + std::to_string(number) + ": expected key = value";
            return false;
        }
        // Only the first '=' separates: "a = b=c" gives key "a" and value "b=c".
        const std::string key = Trim(line.substr(0, equals));
        const std::string value = Trim(line.substr(equals + 1));
        auto& snmp = settings.snmp;
        auto& wsd = settings.wsd;
        bool ok = true;
        // One key of a group is enough to have its provider registered, even "snmp.enabled =
        // false"; keys left out keep their defaults.
        if (key.rfind("snmp.", 0) == 0) settings.hasSnmp = true;
        if (key.rfind("wsd.", 0) == 0) settings.hasWsd = true;
        if (key == "snmp.enabled")
            ok = ParseBool(value, snmp.enabled);
        else if (key == "snmp.job_mib_enabled")
            ok = ParseBool(value, snmp.jobMibEnabled);
        else if (key == "snmp.v1v2c_enabled")
            ok = ParseBool(value, snmp.v1v2cEnabled);
        else if (key == "snmp.v1v2c_write_access_enabled")
            ok = ParseBool(value, snmp.v1v2cWriteAccessEnabled);
        else if (key == "snmp.v3_engine_id")
            snmp.v3EngineId = value;
        else if (key == "snmp.quelt_mib_enabled")
            ok = ParseBool(value, snmp.queltMibEnabled);
        else if (key == "snmp.mavrel_mib_enabled")
            ok = ParseBool(value, snmp.mavrelMibEnabled);
        else if (key == "snmp.ppm_ppg_mib_enabled")
            ok = ParseBool(value, snmp.ppmPpgMibEnabled);
        else if (key == "snmp.community") {
            std::istringstream fields(value);
            std::string name, access, extra;
            bool readwrite = false;
            // Exactly two fields pass: the read into `extra` has to fail. Repeated keys append
            // here, while a repeated single-valued key overwrites.
            ok = static_cast<bool>(fields >> name >> access) && !(fields >> extra) && ParseAccess(access, readwrite);
            Community community;
            community.setCommunityName(name);
            community.setReadwrite(readwrite);
            snmp.communities.push_back(community);
        } else if (key == "snmp.authorisation") {
            std::istringstream fields(value);
            std::string user, password, access, extra;
            bool readwrite = false;
            ok = static_cast<bool>(fields >> user >> password >> access) && !(fields >> extra) &&
                 ParseAccess(access, readwrite);
            Authorisation authorisation;
            authorisation.setUser(user);
            authorisation.setPassword(password);
            authorisation.setReadwrite(readwrite);
            snmp.authorisations.push_back(authorisation);
        } else if (key == "wsd.enabled")
            ok = ParseBool(value, wsd.enabled);
        else if (key == "wsd.metadata_version")
            ok = ParseInt(value, wsd.metaDataVersion);
        else if (key == "wsd.endpoint_reference_address")
            wsd.endPointReferenceAddress = value;
        else if (key == "wsd.x_address")
            wsd.xAddress = value;
        else if (key == "wsd.instance_id")
            ok = ParseInt(value, wsd.wsdInstanceId);
        else {
            error = "line " + std::to_string(number) + ": unknown key '" + key + "'";
            return false;
        }
        if (!ok) {
            error = "line " + std::to_string(number) + ": bad value '" + value + "' for " + key;
            return false;
        }
    }
    return true;
}

bool ReadSettingsFile(const std::string& path, Settings& settings, std::string& error) {
    errno = 0;
    // The deleter closes the file on every return path and is not run for a null pointer.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) {
        error = "cannot open settings file '" + path + "': " + std::strerror(errno);
        return false;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        errno = 0;
        const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
        text.append(buffer, got);
        // Checked after each chunk, so the text never grows more than one buffer past the limit; a
        // file of exactly kMaxSettingsBytes is accepted.
        if (text.size() > kMaxSettingsBytes) {
            error = "settings file '" + path + "' is larger than " + std::to_string(kMaxSettingsBytes >> 20) + " MiB";
            return false;
        }
        // A full buffer may have more behind it; a short read means end of file or an error, which
        // ferror tells apart. A file of 4096 bytes takes a second read that returns 0.
        if (got == sizeof buffer) continue;
        if (std::ferror(file.get())) {  // a directory opens but cannot be read
            error = "cannot read settings file '" + path + "': " + std::strerror(errno ? errno : EIO);
            return false;
        }
        break;
    }
    if (!ParseSettings(text, settings, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

}  // namespace fenwari_tools
