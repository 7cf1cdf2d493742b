// The device identifier: a stable text naming this machine, hashed from one identifier the
// operating system already keeps (machine id, firmware UUID, serial numbers, a network
// interface's hardware address), tried in a fixed order per system. It keys the credential
// file, so it never leaves the machine.
//
// Typical use:
//   const std::string deviceId = Device::generateId();  // 32 hex digits, or 16 for the stand-in
//
// A machine where no source gives an acceptable value gets a random 16-hex-digit stand-in,
// kept in the storage directory (".device_id", mode 0600) and reused on later runs, so that the
// credentials saved under it can be read back.
//
// What the search reads is replaceable (Device::Sources): the system name, a root folder that
// prefixes every Linux path, the command runner for reg.exe/wmic.exe/ioreg and the hardware
// address, so that each platform's rules run on captured fixtures anywhere.
//
// Threads: any thread; nothing is kept between calls except the stand-in's file. Commands run
// on the calling thread, one after another.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvx {

class Device {
 public:
  struct Sources {
    // "Windows", "Linux" or "Darwin"; any other system has no sources and takes the stand-in.
    std::string system;
    // Prefix of every Linux path ("/etc/machine-id" is read as root / "etc/machine-id").
    std::filesystem::path root = "/";
    // Standard output of a command started from its argument list; "" when it cannot be
    // started or exits with a non-zero status.
    std::function<std::string(const std::vector<std::string>& argv)> runCommand;
    // A network interface's 48-bit address, first octet in the most significant byte; nullopt
    // when the system reports none. Unset: on Linux the interfaces under root/sys/class/net (in
    // name order, a universally administered one first), elsewhere none.
    std::function<std::optional<std::uint64_t>()> hardwareAddress;
    // Where the stand-in is kept; asked only when it is needed.
    std::function<std::filesystem::path()> fallbackFile;
  };

  // This machine: its system, "/", real commands, its interfaces, the storage directory.
  static Sources platformSources();

  static std::string generateId();
  static std::string generateId(const Sources& sources);

  // Non-empty and not a placeholder that firmware and installers leave behind ("null", "to be
  // filled by o.e.m.", the all-zero and all-f UUIDs), in any case.
  static bool isAcceptable(std::string_view candidate);
  // Non-zero, universally administered (bit 41 clear) and unicast (bit 40 clear): a random
  // stand-in address carries the multicast bit, so it never passes.
  static bool isAcceptableHardwareAddress(std::uint64_t address);
};

}  // namespace tvx
