// Horizontal three-part image drawing: a left cap at its own width, a right
// cap at its own width and the centre image stretched over what lies
// between, all three at the full height of the frame. Used by the custom
// buttons and the field frames of the account and connection windows.
//
// Threading: GUI thread (QPixmap); no state, no locks.
#pragma once

#include <QPainter>
#include <QPixmap>
#include <QRect>

namespace korimo {

// Draws across `frame`. A null image leaves its part empty. When the frame
// is narrower than the two caps together, both caps shrink in proportion
// and the centre is not drawn. `mode` is set for the drawing only; the
// painter's state is restored afterwards.
void drawThreePartImage(QPainter& painter, const QRect& frame, const QPixmap& startCap,
                        const QPixmap& centerFill, const QPixmap& endCap,
                        QPainter::CompositionMode mode, qreal opacity = 1.0);

}  // namespace korimo
