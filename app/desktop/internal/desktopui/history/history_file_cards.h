// The archive and table cards that stand for a files entry's content when
// the preview loader holds an archive or table record for it: a hero with
// the format badge, the archive's top-level items or the table's first
// rows (or its sheets), and a footer. Rebuilt every frame from the record;
// bounded by the record's shown prefix (12 items, 5 rows of 4 columns,
// 6 sheets), not by its size.
//
// Thread-safety: the window's UI thread.
#pragma once

#include <string>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_previews.h"
#include "app/desktop/internal/ui/ui.h"
#include "internal/plugins/builtinpreview/archive_preview.h"
#include "internal/plugins/builtinpreview/table_preview.h"

namespace kivo::desktopui {

struct frameContext;

std::string archivePreviewSummary(const frameContext& v, const builtinpreview::ArchivePreview& a);
std::string archiveEntryMeta(const frameContext& v, const builtinpreview::ArchiveEntry& e);
std::string tablePreviewSubtitle(const frameContext& v, const builtinpreview::TablePreview& t);

void renderArchivePreview(ui::Ui& ui, const desktopkit::Kit& kit, const frameContext& v, const entry& e,
                          const builtinpreview::ArchivePreview& a, const previewPalette& p);
void renderTablePreview(ui::Ui& ui, const desktopkit::Kit& kit, const frameContext& v, const entry& e,
                        const builtinpreview::TablePreview& t, const previewPalette& p);

}  // namespace kivo::desktopui
