// Build-time helper: writes an image scaled to SIZE x SIZE pixels as PNG, for
// the hicolor icon theme. A picture that is not square is centred on a
// transparent square. Qt's smooth scaling averages the source pixels that
// fall into each target pixel, so small sizes stay free of aliasing.
//
// Usage: scale_icon IN.png SIZE OUT.png

#include <QImage>
#include <QPainter>
#include <QString>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s IN.png SIZE OUT.png\n", argv[0]);
    return 2;
  }
  const QImage source(QString::fromLocal8Bit(argv[1]));
  const int size = std::atoi(argv[2]);
  if (source.isNull() || size <= 0) {
    std::fprintf(stderr, "scale_icon: cannot read %s or size %s is not positive\n", argv[1], argv[2]);
    return 1;
  }
  const QImage scaled = source.convertToFormat(QImage::Format_ARGB32_Premultiplied)
                            .scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  QImage square(size, size, QImage::Format_ARGB32_Premultiplied);
  square.fill(Qt::transparent);
  QPainter painter(&square);
  painter.drawImage((size - scaled.width()) / 2, (size - scaled.height()) / 2, scaled);
  painter.end();
  if (!square.convertToFormat(QImage::Format_ARGB32).save(QString::fromLocal8Bit(argv[3]), "PNG")) {
    std::fprintf(stderr, "scale_icon: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
