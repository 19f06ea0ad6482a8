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
mkdir "$scratch/keys"
cd "$scratch" || exit 1

failed=0
# check LINE EXPECTED [split]: completes the last word of LINE (a trailing
# space starts a new, empty word); EXPECTED is the sorted offers, one per
# line. With split, the words are split at '=' too, as bash splits them
# when '=' is in COMP_WORDBREAKS (its default).
check() {
  local line=$1
  [[ ${3-} == split ]] && line=${line//=/ = }
  read -r -a COMP_WORDS <<< "$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$1 COMP_POINT=${#1}
  _zelquist_cli
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
  if [[ $got != "$2" ]]; then
    printf 'FAIL: "%s"%s\n  expected: %s\n  got:      %s\n' "$1" "${3:+ ($3)}" "${2//$'\n'/ }" "${got//$'\n'/ }"
    failed=$((failed + 1))
  fi
}

check "zelquist-cli --pa" $'--password-dir\n--password-file'
check "zelquist-cli --h" $'--help\n--history\n--hosts\n--hosts-format'
check "zelquist-cli -V" "-V"
check "zelquist-cli --no" "--no-adaptive"
check "zelquist-cli 192.0.2.1 fw" $'fw.img\nfw.img.sha256'
check "zelquist-cli --hosts h" "hosts.txt"
check "zelquist-cli --password-file my" "my pw"
check "zelquist-cli --hosts hosts.txt " $'fw.img\nfw.img.sha256\nhosts.txt\nkeys\nmy pw'
check "zelquist-cli --tries " ""
check "zelquist-cli --sha256 " ""
check "zelquist-cli --jobs " ""
check "zelquist-cli --history " "all"
check "zelquist-cli --progress " $'auto\nbar\nnone'
check "zelquist-cli --max-" $'--max-failures\n--max-time'
check "zelquist-cli --dr" "--dry-run"
check "zelquist-cli --journal my" "my pw"
check "zelquist-cli --history --j" $'--jobs\n--journal\n--journal-create\n--json'
check "zelquist-cli --ret" "--retry-refused"
# --opt=value as one word, and as bash splits it at '='.
check "zelquist-cli --progress=b" "--progress=bar"
check "zelquist-cli --progress=" $'--progress=auto\n--progress=bar\n--progress=none'
check "zelquist-cli --progress=" $'auto\nbar\nnone' split
check "zelquist-cli --progress=n" "none" split
check "zelquist-cli --hosts=h" "--hosts=hosts.txt"
check "zelquist-cli --hosts=h" "hosts.txt" split
check "zelquist-cli --tries=" ""
check "zelquist-cli --hosts-format " $'csv\nlines'
check "zelquist-cli --history --result f" "failed"
check "zelquist-cli --al" "--allow-rollback"
check "zelquist-cli --image" "--image-version"
check "zelquist-cli --image-version " ""
check "zelquist-cli --password-dir " "keys"
check "zelquist-cli --password-dir=k" "--password-dir=keys"
check "zelquist-cli --password-dir=k" "keys" split
check "zelquist-cli --csv-delimiter " $',\n;\ntab'
check "zelquist-cli --csv-delimiter=t" "--csv-delimiter=tab"
check "zelquist-cli --address-column " ""
check "zelquist-cli --a" $'--address-column\n--allow-rollback'
[[ $(complete -p zelquist-cli) == *"-F _zelquist_cli"* ]] || { echo "FAIL: zelquist-cli has no completion"; failed=$((failed + 1)); }

# With bash-completion's own helpers, as an installed system has them.
helpers=/usr/share/bash-completion/bash_completion
if [[ -r $helpers ]]; then
  # shellcheck source=/dev/null
  source "$helpers"
  COMP_WORDBREAKS=${COMP_WORDBREAKS:-$' \t\n"\'><=;|&(:'}
  check "zelquist-cli --progress=b" "bar" split
  check "zelquist-cli --hosts=h" "hosts.txt" split
  check "zelquist-cli --pa" $'--password-dir\n--password-file'
  check "zelquist-cli --password-dir=k" "keys" split
  check "zelquist-cli --result=x --progress=" $'auto\nbar\nnone' split
fi

echo "bash completion: $failed failed"
[ "$failed" = 0 ]
