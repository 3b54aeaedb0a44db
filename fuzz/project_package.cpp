// The protected-archive reader and the whole project reader on arbitrary file contents, with no
// password, the right one or a wrong one. Whatever the octets, the reader answers with a model
// whose cross references all hold, or with an error that has a text; a password fault is only
// ever reported for a protected project.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "check.hpp"
#include "project/model.hpp"

using namespace tavrel::project;

namespace {

// Built once per process from TMPDIR (or /tmp) and the process id, so fuzzing processes running
// side by side each write their own file.
const std::string& archive_path() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir ? dir : "/tmp") + "/tavrel-fuzz-package-" +
               std::to_string(getpid()) + ".knxproj";
    }();
    return path;
}

// Walks every cross reference of an accepted model and fails on the first one that does not hold.
void check_model(const ProjectModel& model) {
    const auto& groups = model.group_addresses;
    for (std::size_t i = 1; i < groups.size(); ++i) {
        FUZZ_CHECK(groups[i - 1].raw < groups[i].raw, "group addresses not ordered and unique");
    }
    // Relies on the strict ordering checked just above. binary_search calls the comparator with
    // the key on either side, so the lambda tells the argument order apart by type.
    auto has_group = [&](std::uint16_t raw) {
        return std::binary_search(
            groups.begin(), groups.end(), raw, [](const auto& a, const auto& b) {
                if constexpr (std::is_same_v<std::decay_t<decltype(a)>, std::uint16_t>) {
                    return a < b.raw;
                } else {
                    return a.raw < b;
                }
            });
    };
    for (const auto& group : groups) {
        // The link must hold both ways: an object a group names must list that group in its own
        // links.
        for (std::uint32_t index : group.objects) {
            FUZZ_CHECK(index < model.objects.size(), "group names an object that is not there");
            const auto& links = model.objects[index].group_addresses;
            FUZZ_CHECK(std::find(links.begin(), links.end(), group.raw) != links.end(),
                       "group names an object that does not link it");
        }
    }
    for (const auto& object : model.objects) {
        FUZZ_CHECK(object.device < model.devices.size(), "object of a device that is not there");
        // Every object kept in the model must link at least one group.
        FUZZ_CHECK(!object.group_addresses.empty(), "an unlinked object was kept");
        for (std::uint16_t raw : object.group_addresses) {
            FUZZ_CHECK(has_group(raw), "object links a group that is not there");
        }
    }
    for (const auto& device : model.devices) {
        for (std::uint32_t index : device.objects) {
            FUZZ_CHECK(index < model.objects.size(), "device names an object that is not there");
        }
    }
    for (const auto& area : model.areas) {
        for (const auto& line : area.lines) {
            for (std::uint32_t index : line.devices) {
                FUZZ_CHECK(index < model.devices.size(), "line names a device that is not there");
            }
        }
    }
    for (const auto& function : model.functions) {
        for (const auto& member : function.group_addresses) {
            FUZZ_CHECK(has_group(member.address), "function names a group that is not there");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first octet picks the password, the rest is the file.
    std::optional<std::string> password;
    // The first octet chooses the password: a remainder of 0 gives none, 1 gives "test", 2 gives
    // "wrong". For example, 0x04 leaves 1, so "test" is used.
    if (data[0] % 3 == 1) password = "test";
    if (data[0] % 3 == 2) password = "wrong";
    const std::string& path = archive_path();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    // A file that cannot be created skips the input rather than failing it.
    if (file == nullptr) return 0;
    std::fwrite(data + 1, 1, size - 1, file);
    std::fclose(file);

    auto model = read_project(path, password);
    if (model) {
        check_model(*model);
    } else {
        FUZZ_CHECK(!model.error().display().empty(), "import error without a text");
        // A wrong-password error is accepted only when some password was given.
        FUZZ_CHECK(password || model.error().kind != ProjectImportError::Kind::WrongPassword,
                   "a wrong password without a password");
    }
    // Removed after each input so the temporary directory does not fill up across runs.
    std::remove(path.c_str());
    return 0;
}
