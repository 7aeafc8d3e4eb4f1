# Test files compiled on their own where the test programs' files are
# compiled several to a unit (KIVO_TEST_BATCH), beyond those that share a
# file-scope name (kivo_test_units keeps them apart itself): files whose
# using-directives or declarations make a later file's names ambiguous in
# ways a line's first word does not show. Paths are relative to the source
# tree. A test file that fails to compile only in a batched tree ("... is
# ambiguous", "redefinition of ...") joins this list.
set(KIVO_TEST_ALONE
)
