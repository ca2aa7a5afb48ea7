#pragma once

#include <string>

namespace Velmor {

// A temporary file of fixed size, unlinked as soon as it exists and mapped shared into memory. The
// inference service reads and writes it through the descriptor while callers use the mapping.
// Construction throws a plain character string when the file cannot be created, sized or mapped.
class MemoryMappedFile {
public:
    // filename is a template ending in "XXXXXX", e.g. "/tmp/larod.in0-XXXXXX".
    MemoryMappedFile(std::string filename, int filesize);
    ~MemoryMappedFile();
    MemoryMappedFile(const MemoryMappedFile&) = delete;
    MemoryMappedFile& operator=(const MemoryMappedFile&) = delete;

    void* getBuffer() const { return m_buffer; }
    int getFileDescriptor() const { return m_fileDescriptor; }
    // Moves the descriptor's file position back to 0.
    bool rewind();

private:
    std::string m_filename;
    int m_filesize = 0;
    int m_fileDescriptor = -1;
    void* m_buffer = nullptr;
};

}  // namespace Velmor
