/*
 * Provides a read/write memory buffer backed by a temporary file. The constructor creates the file
 * from a name template, sizes it, unlinks it, and maps it shared. After the unlink, the file
 * disappears once the descriptor is closed. On any failure the constructor logs the errno text and
 * throws a string literal. The destructor unmaps and closes, and rewind only moves the
 * descriptor's offset.
 */
#include "MemoryMappedFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "Logger.h"

namespace Velmor {

namespace {

// Each caller copies errno into a local first, because building the log string can change errno.
std::string errorText(int error) { return std::system_category().message(error); }

}  // namespace

MemoryMappedFile::MemoryMappedFile(std::string filename, int filesize)
    : m_filename(std::move(filename)), m_filesize(filesize) {
    // mkstemp fills in the template in place, so m_filename holds the generated name afterwards.
    m_fileDescriptor = mkstemp(&m_filename[0]);
    // mkstemp needs m_filename to end in six 'X' characters, otherwise it fails with EINVAL.
    if (m_fileDescriptor < 0) {
        const int error = errno;
        g_haldenLogger.error("MemoryMappedFile: failed to create temporary file " + m_filename + " : " +
                             errorText(error));
        throw "Failed to create temporary file";
    }

    // Sizing the file first backs every page of the m_filesize-byte mapping; touching mapped pages
    // beyond end of file raises SIGBUS.
    if (ftruncate(m_fileDescriptor, m_filesize) != 0) {
        const int error = errno;
        g_haldenLogger.error("MemoryMappedFile: failed to adjust temporary file " + m_filename + " to size " +
                             std::to_string(m_filesize) + " : " + errorText(error));
        // The name must not outlive a failed construction.
        unlink(m_filename.c_str());
        close(m_fileDescriptor);
        throw "Failed to adjust file size";
    }

    // From here on the file lives only as long as its descriptor.
    if (unlink(m_filename.c_str()) != 0) {
        const int error = errno;
        g_haldenLogger.error("MemoryMappedFile: failed to unlink temporary file " + m_filename + " : " +
                             errorText(error));
    }

    // With MAP_SHARED, writes through the buffer land in the file itself, so they can also be read
    // through the descriptor.
    void* buffer = mmap(nullptr, static_cast<size_t>(m_filesize), PROT_READ | PROT_WRITE, MAP_SHARED,
                        m_fileDescriptor, 0);
    // mmap reports failure with MAP_FAILED, not a null pointer.
    if (buffer == MAP_FAILED) {
        const int error = errno;
        g_haldenLogger.error("MemoryMappedFile: failed to create map file " + m_filename + " : " + errorText(error));
        // A throwing constructor never reaches the destructor, so the descriptor must be closed
        // here.
        close(m_fileDescriptor);
        throw "Failed to create map file";
    }
    m_buffer = buffer;
}

// A constructed object always has a valid mapping, because every failed path throws before
// m_buffer is set.
MemoryMappedFile::~MemoryMappedFile() {
    if (munmap(m_buffer, static_cast<size_t>(m_filesize)) != 0) {
        const int error = errno;
        g_haldenLogger.error("~MemoryMappedFile: failed to unmap mapped file " + m_filename + " : " +
                             errorText(error));
    }
    close(m_fileDescriptor);
}

bool MemoryMappedFile::rewind() {
    // Only the descriptor's offset for later read and write calls changes; the mapping does not
    // depend on the offset.
    if (lseek(m_fileDescriptor, 0, SEEK_SET) == static_cast<off_t>(-1)) {
        const int error = errno;
        g_haldenLogger.error("rewind: failed to rewind mapped file " + m_filename + " : " + errorText(error));
        return false;
    }
    return true;
}

}  // namespace Velmor
