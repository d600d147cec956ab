// The host product's URL configuration file: located through the localisation module, read
// through the utility module's protected-file reader, parsed by the factory's XML document.
#pragma once

#include <cstdint>
#include <string>

#include "config/object_factory.h"
#include "config/utility_module.h"

namespace nimbix {

// Longest path, in UTF-16 units with its terminator, of the localisation module's answers and
// of the configuration file's name.
constexpr size_t kConfigPathCapacity = 260;

// Largest URL configuration text accepted from the utility module's reader, in bytes. The file
// holds three URLs; a larger answer (or an absurd length from a faulty reader, which is all that
// says how far its buffer reaches) is not copied, and the load then finds no configuration.
constexpr uint64_t kMaxUrlConfigurationBytes = 1 << 20;

// Finds "<language folder>/fullsweep/fsurls.dat" of the product whose library is at
// library_path: loads lingua64 from the parent of the library's folder for this one use and
// asks it for the current language's folder. False (*file unchanged) on any failure.
[[nodiscard]] bool LocateUrlConfigurationFile(const std::string& library_path,
                                              std::u16string* file);

// Reads the URL configuration of the product at the process's own location and stores every
// non-empty value it finds into its base-URL slot. Silent: any failure leaves the slots as they
// were. Serialised by one process-wide lock.
void LoadUrlConfiguration() noexcept;

// The same for the product whose library is at library_path, with the given companions.
void LoadUrlConfiguration(const std::string& library_path, IObjectFactory& factory,
                          CUtilityModule& utility) noexcept;

}  // namespace nimbix
