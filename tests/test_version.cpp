// The identification strings: exported with C linkage under their exact
// names, each with its key, and carrying the values the build was given.

#include <gtest/gtest.h>

#include <KYR_Portability_version.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <string>

namespace {

// What the dynamic linker finds under `name` exactly: in the library's
// export table on Windows.
const void* FoundByPlainName(const char* name)
{
#if defined(_WIN32)
    HMODULE library = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            lib_KYR_Portability_SoftwareVersion, &library))
        return nullptr;
    return reinterpret_cast<const void*>(GetProcAddress(library, name));
#else
    return dlsym(RTLD_DEFAULT, name);
#endif
}

}  // namespace

TEST(BuildIdentification, StringsCarryTheirKeysAndTheBuildSettings)
{
    const struct {
        const char* symbol;
        const char* value;
        std::string expected;
    } rows[] = {
        {"lib_KYR_Portability_SoftwareVersion", lib_KYR_Portability_SoftwareVersion,
         std::string("SoftwareVersion:") + KYR_TEST_SOFTWARE_VERSION},
        {"lib_KYR_Portability_Branch", lib_KYR_Portability_Branch, std::string("Branch:") + KYR_TEST_BRANCH},
        {"lib_KYR_Portability_ZRKTag", lib_KYR_Portability_ZRKTag, std::string("ZRKTag:") + KYR_TEST_TAG},
        {"lib_KYR_Portability_Developer", lib_KYR_Portability_Developer,
         std::string("Developer:") + KYR_TEST_DEVELOPER},
        {"lib_KYR_Portability_Copyright", lib_KYR_Portability_Copyright, KYR_TEST_COPYRIGHT},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.symbol);
        EXPECT_EQ(std::string(row.value), row.expected);
        // Found by its plain name: no C++ decoration.
        EXPECT_EQ(FoundByPlainName(row.symbol), static_cast<const void*>(row.value));
    }
    EXPECT_NE(std::string(lib_KYR_Portability_SoftwareVersion), "SoftwareVersion:");
    EXPECT_EQ(std::string(lib_KYR_Portability_Copyright).find(':'), std::string::npos)
        << "the notice line has no key";
}
