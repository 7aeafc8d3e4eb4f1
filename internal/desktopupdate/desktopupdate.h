// Desktop program updates: the release server's manifest, the choice of the
// one archive meant for this platform's in-program updater, the resumable
// download of that archive and its verification against the release key.
//
// `Source` reads the channel's release manifest, chooses the archive and
// hands back the updater manifest (six members, key order); `Source::Open`
// downloads exactly the chosen archive into a private staging file, checks
// size, SHA-256, the Ed25519 signature over the raw digest and the release
// identity inside the archive, and only then returns it. Nothing reaches
// the caller unverified, and every failure removes the staging directory.
// `DaemonSource` is the desktop's source fed by the service's broker; it
// verifies with the desktop's own key and never trusts the service on the
// version.
//
// Digests from a manifest are compared without regard to letter case both
// when choosing and when verifying: a manifest that writes its digest in
// upper case names the same bytes.
//
// The release server's base URL, its origin and the update-signing key are
// settings of the callers; nothing here holds a built-in key.
//
// This header gathers the package's parts: manifest.h, stage.h, source.h
// and daemon_source.h.
#pragma once

#include "internal/desktopupdate/daemon_source.h"
#include "internal/desktopupdate/manifest.h"
#include "internal/desktopupdate/source.h"
#include "internal/desktopupdate/stage.h"
