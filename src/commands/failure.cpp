#include "commands/failure.hpp"

#include "files/file.hpp"

namespace tolvane {
namespace {

std::string cannot(const char* step, const std::string& path, const std::error_code& error) {
    return std::string("cannot ") + step + " " + path + ": " + describe(error);
}

}  // namespace

std::string cannot_read(const std::string& path, const std::error_code& error) {
    return cannot("read", path, error);
}

std::string cannot_write(const std::string& path, const std::error_code& error) {
    return cannot("write", path, error);
}

std::string cannot_create(const std::string& path, const std::error_code& error) {
    return cannot("create", path, error);
}

std::string stream_failure_line(const StreamError& error, const std::string& source,
                                const std::string& destination) {
    switch (error.side) {
        case StreamError::Side::read:
            return cannot_read(source, error.error);
        case StreamError::Side::write:
            return cannot_write(destination, error.error);
        case StreamError::Side::digest:
            break;
    }
    return "cannot compute the MD5 digest of " + source;
}

std::string short_source_line(const std::string& source, std::uint64_t got, std::uint64_t wanted) {
    return source + " ended early: got " + std::to_string(got) + " of " + std::to_string(wanted) +
           " bytes";
}

}  // namespace tolvane
