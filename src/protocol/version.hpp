// The one version number of both programs, set by the build.
#pragma once

inline constexpr const char* UDPSERVER_VERSION_TEXT = UDPSERVER_VERSION;
