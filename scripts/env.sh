# Sourced by demo.sh and test.sh: puts a Python environment on PATH that pip
# may install into. Inside an active virtual environment that one is used;
# otherwise .venv in the checkout is made (once) and used, so that neither
# command needs root for pip nor touches an externally managed system Python.
# cmake and ninja come from pip into it when the system lacks them.

korvane_python_env() {
  local in_venv
  in_venv=$(python3 -c 'import sys; print(int(sys.prefix != sys.base_prefix))')
  if [ "$in_venv" != 1 ]; then
    if ! [ -x .venv/bin/python ]; then
      echo "== Creating the virtual environment .venv"
      if ! python3 -m venv .venv 2>/dev/null; then
        # Debian and Ubuntu ship venv's pip bootstrap as a separate package.
        rm -rf .venv
        korvane_apt_install "python3-venv python$(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')-venv"
        python3 -m venv .venv
      fi
    fi
    export VIRTUAL_ENV="$PWD/.venv"
    export PATH="$VIRTUAL_ENV/bin:$PATH"
  fi
  local tools=()
  command -v cmake >/dev/null || tools+=(cmake)
  command -v ninja >/dev/null || tools+=(ninja)
  if [ ${#tools[@]} -gt 0 ]; then
    python3 -m pip install -q --disable-pip-version-check "${tools[@]}"
  fi
}

# Installs Debian packages as root, or through sudo.
korvane_apt_install() {
  local run=()
  [ "$(id -u)" = 0 ] || run=(sudo)
  "${run[@]}" apt-get update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive "${run[@]}" apt-get install -y -qq $1 >/dev/null
}
