#pragma once
// Layout of the table that the build generates for embedded files (see cmake/Embed.cmake).
extern "C" {
struct TarvioEmbeddedEntry {
  const char* name;
  const char* start;
  const char* end;
};
extern const TarvioEmbeddedEntry tarvio_embedded_entries[];
extern const unsigned long tarvio_embedded_count;
}
