#pragma once
// Error numbers and their texts. Inside the process error numbers are Linux errno values.
#include <string>

namespace TwPlatform {

// The calling thread's last error number (errno).
int lastError();
void setLastError(int err);

// The system's text for an error number, in UTF-8.
std::string errorText(int err);

}  // namespace TwPlatform
