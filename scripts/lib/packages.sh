# ensure_packages PKG...: installs the Debian packages that are missing; silent when all are there.
ensure_packages() {
    local missing=()
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq >/dev/null || true
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

KD_BUILD_PACKAGES=(cmake ninja-build g++ git pkg-config libcli11-dev libfmt-dev nlohmann-json3-dev
                   libgtest-dev zlib1g-dev g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
                   libz-mingw-w64-dev)
KD_TEST_PACKAGES=(wine wine64 tmux qemu-utils ntfs-3g fdisk gdisk dosfstools mtools jq
                  libxml2-utils attr python3-libvhdi python3-libvmdk python3-libqcow)
# Only scripts/fuzz needs these (clang for libFuzzer and its runtime); CI does not install them.
KD_FUZZ_PACKAGES=(clang-19 libclang-rt-19-dev libfuzzer-19-dev)
