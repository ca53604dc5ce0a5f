// Placeholder so a library without sources yet still builds.
namespace kr7 {
[[maybe_unused]] static const int kEmptyTranslationUnit = 0;
}
