// Placeholder translation unit so that a library without modules yet still links.
namespace qw::detail { void library_has_no_modules_yet() {} }
