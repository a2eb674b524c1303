# The ext2 volumes call the ext2 library (libext2fs, with com_err).
find_package(PkgConfig REQUIRED)
pkg_check_modules(EXT2FS REQUIRED IMPORTED_TARGET ext2fs)
target_link_libraries(vtengine_obj PUBLIC PkgConfig::EXT2FS)
target_link_libraries(vtengine PUBLIC PkgConfig::EXT2FS)
