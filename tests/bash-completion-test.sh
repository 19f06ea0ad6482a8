#!/bin/bash
# SPDX-License-Identifier: MIT
# Completes zelquist-cli command lines with data/bash-completion/zelquist-cli
# as bash would, and compares the offers with what each line should get.
#   tests/bash-completion-test.sh COMPLETION_FILE
set -u
# shellcheck source-path=SCRIPTDIR/.. source=data/bash-completion/zelquist-cli
source "$1"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
touch "$scratch/fw.img" "$scratch/fw.img.sha256" "$scratch/hosts.txt" "$scratch/my pw"
cd "$scratch" || exit 1

failed=0
# check LINE EXPECTED: completes the last word of LINE (a trailing space
# starts a new, empty word); EXPECTED is the sorted offers, one per line.
check() {
  read -r -a COMP_WORDS <<< "$1"
  [[ $1 == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  _zelquist_cli
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
  if [[ $got != "$2" ]]; then
    printf 'FAIL: "%s"\n  expected: %s\n  got:      %s\n' "$1" "${2//$'\n'/ }" "${got//$'\n'/ }"
    failed=$((failed + 1))
  fi
}

check "zelquist-cli --pa" "--password-file"
check "zelquist-cli --h" $'--help\n--history\n--hosts'
check "zelquist-cli -V" "-V"
check "zelquist-cli --no" "--no-adaptive"
check "zelquist-cli 192.0.2.1 fw" $'fw.img\nfw.img.sha256'
check "zelquist-cli --hosts h" "hosts.txt"
check "zelquist-cli --password-file my" "my pw"
check "zelquist-cli --hosts hosts.txt " $'fw.img\nfw.img.sha256\nhosts.txt\nmy pw'
check "zelquist-cli --tries " ""
check "zelquist-cli --sha256 " ""
check "zelquist-cli --jobs " ""
check "zelquist-cli --history " "all"
check "zelquist-cli --progress " $'auto\nbar\nnone'
check "zelquist-cli --max-" $'--max-failures\n--max-time'
check "zelquist-cli --dr" "--dry-run"
check "zelquist-cli --journal my" "my pw"
check "zelquist-cli --history --j" $'--jobs\n--journal\n--journal-create\n--json'
check "zelquist-cli --re" "--retry-refused"
[[ $(complete -p zelquist-cli) == *"-F _zelquist_cli"* ]] || { echo "FAIL: zelquist-cli has no completion"; failed=$((failed + 1)); }

echo "bash completion: $failed failed"
[ "$failed" = 0 ]
