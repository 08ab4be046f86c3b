# The Debian package (`make package`). Libraries the programs link are found
# by dpkg-shlibdeps; the list below is what they need at run time beyond them.
set(MIREVAL_DEB_DEPENDS
  # the window's platform plugin (xcb/wayland) is not part of libqt6gui6
  qt6-qpa-plugins
  # Japanese text in the window and in rendered PDFs without embedded fonts
  fonts-ipaexfont
  # OCR of scanned pages: the Japanese models (language, vertical, script) and
  # the TIFF/other picture readers of Qt
  tesseract-ocr-jpn
  tesseract-ocr-jpn-vert
  tesseract-ocr-script-jpan
  qt6-image-formats-plugins
  # Qt's own dialogs (file chooser, OK/Cancel) in Japanese
  qt6-translations-l10n
  # CMaps that poppler needs for Japanese text in PDFs
  poppler-data
  # the name finder's MeCab system dictionary (libmecab2 itself comes from
  # dpkg-shlibdeps)
  mecab-ipadic-utf8
  # opening the HTML report and PDFs with the desktop's default programs
  xdg-utils)
list(JOIN MIREVAL_DEB_DEPENDS ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
# The cluster runner in share/mireval-masking/tools runs on Dask.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-distributed")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mireval-masking)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Mireval")
set(CPACK_PACKAGE_CONTACT "Mireval Masking maintainers <masking@mireval.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mask personal data in Japanese legal documents")
# One argument: CPack indents each line of it for the control file.
set(CPACK_PACKAGE_DESCRIPTION "\
An offline tool that finds names of persons and companies, addresses, contact
details, identifiers, amounts and dates in Japanese contracts and other legal
documents (plain text, DOCX, PDF) and masks them with stable labels or black
boxes. A review workbench shows the original and the masked text side by
side; every run leaves an HTML report, a CSV of the findings and a record in
a hash-chained audit log. PDFs are written as new image-only PDFs and
inspected before they count as saved. mireval-mask is the command-line tool.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION text)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
