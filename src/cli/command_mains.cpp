#include "cli/command_mains.hpp"

#include <algorithm>
#include <cstdlib>

#include "cli/event_lines.hpp"
#include "cli/output.hpp"
#include "files/interrupt_cleanup.hpp"
#include "files/paths.hpp"
#include "files/stream_source.hpp"
#include "format/release_time.hpp"

namespace tolvane {

std::expected<PackOptions, std::string> pack_command_options(const ParsedOptions& parsed) {
    auto options = pack_options(parsed);
    if (!options || options->release_time) {
        return options;
    }
    const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
    if (epoch == nullptr) {
        return options;
    }
    options->release_time = release_time_from_epoch(epoch);
    if (!options->release_time) {
        return std::unexpected("SOURCE_DATE_EPOCH: invalid value '" + std::string(epoch) +
                               "': expected a decimal count of seconds");
    }
    return options;
}

Outcome pack_main(const PackOptions& options) {
    install_interrupt_cleanup();
    if (options.output == STANDARD_STREAM) {
        send_lines_to_standard_error();  // standard output carries the image
    }
    EventLines lines;
    return run_pack(options, lines.sink());
}

Outcome unpack_main(const UnpackOptions& options) {
    install_interrupt_cleanup();
    EventLines lines;
    return run_unpack(options, lines.sink());
}

Outcome info_main(const InfoOptions& options) {
    if (options.pack_args) {
        const auto words = pack_args_at(options.update_image);
        if (!words) {
            return std::unexpected(words.error());
        }
        for (const std::string& word : *words) {
            say(word);
        }
        return {};
    }
    const std::string& path = options.update_image;
    const auto checked = [&] {
        EventLines lines;
        return inspect_update_image(options, lines.sink());
    }();
    if (!checked) {
        if (!options.json) {
            return failure(unreadable_line(path, checked.error()));
        }
        say(report_json(unreadable_report(path, checked.error()), 2));
        return failure("");
    }
    const ImageReport& report = *checked;
    if (options.json) {
        say(report_json(report, 2));
    } else {
        for (const std::string& line : info_lines(report)) {
            say(line);
        }
    }
    if (!report.sound()) {
        return failure("");
    }
    return {};
}

Outcome verify_main(const VerifyOptions& given) {
    // cmd hands wildcards over as typed (release\*.img).
    VerifyOptions options = given;
    options.images = expand_wildcards(given.images);
    const auto reports = [&] {
        EventLines lines(options.json);
        return verify(options, lines.sink());
    }();
    if (!reports) {
        return std::unexpected(reports.error());
    }
    if (!options.json) {
        say(verify_summary_line(*reports));
    }
    if (!std::ranges::all_of(*reports, [](const ImageInfo& image) { return image.sound(); })) {
        return failure("");
    }
    return {};
}

}  // namespace tolvane
