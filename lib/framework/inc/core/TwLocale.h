#pragma once
// The C run-time locale that the record store and the engine format and parse text with.

// Sets every category of the C run-time locale to English: en_US.UTF-8 when the system has it,
// else C.UTF-8, else "C". Returns what setlocale gives for the locale it set (its name).
const char* setEnglishLocale();
