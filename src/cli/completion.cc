/*
 * Works out what can follow a half-typed command line and supplies the shell scripts that ask for
 * it. A script calls the program back through the hidden request command, whose handler passes the
 * words to Complete; that finds the command, splits its flags without applying them, and collects
 * flag names, sub-command names or fixed words. FormatCompletion turns the result into text that
 * the scripts take apart again, so its layout and the parsing in the four templates must change
 * together. The handlers reach the tree through Root() when they run, so both commands must be
 * attached first.
 */
#include "cli/completion.h"

#include <algorithm>

#include "cli/help.h"
#include "util/console.h"

namespace brindle::cli {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  // substr clamps to the length of s, so a text shorter than the prefix compares unequal. An empty
  // prefix matches everything, which is how TAB on an empty word lists all candidates.
  return s.substr(0, prefix.size()) == prefix;
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, since an empty text is found at every position.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Shell function names may not hold every character a program name can.
std::string FunctionName(const std::string& program) {
  std::string out;
  for (char c : program) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // One underscore per byte outside ASCII letters and digits: "my-tool" becomes "my_tool", and a
    // two-byte UTF-8 character becomes two underscores.
    out.push_back(alnum ? c : '_');
  }
  return out;
}

// Fills the placeholders of a script template. Shell code is full of braces, dollars and percent
// signs, so named markers between @ signs avoid escaping any of it.
std::string FillTemplate(std::string_view text, const std::string& program, bool descriptions) {
  std::string out(text);
  out = ReplaceAll(out, "@FUNC@", FunctionName(program));
  out = ReplaceAll(out, "@NAME@", program);
  // Written as a digit because the zsh, fish and PowerShell templates test it as a number.
  out = ReplaceAll(out, "@DESC@", descriptions ? "1" : "0");
  return out;
}

// One line of protocol output: a description never spans lines or holds the separator.
std::string OneLine(std::string_view text) {
  // Without a line break find gives npos and substr keeps the whole text. "a\tb\nc" ends up as "a
  // b".
  std::string out(text.substr(0, text.find('\n')));
  std::replace(out.begin(), out.end(), '\t', ' ');
  return out;
}

// Offers the flags whose long or short form begins with the typed word: "-" matches both "--help"
// and "-h", "--he" just the long form, "-h" just the short one.
void AddFlagCandidates(const Command& cmd, const std::string& current, Completion& out) {
  std::vector<Flag*> flags = cmd.LocalFlags();
  for (Flag* f : cmd.InheritedFlags()) flags.push_back(f);
  // Each list is sorted by itself, so the joined one needs sorting again. The stable sort keeps a
  // command's own flag ahead of an inherited one with the same name.
  std::stable_sort(flags.begin(), flags.end(),
                   [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : flags) {
    if (f->hidden) continue;
    const std::string long_form = "--" + f->name;
    if (StartsWith(long_form, current)) out.candidates.push_back({long_form, f->usage});
    if (f->shorthand && !StartsWith(current, "--")) {
      const std::string short_form = std::string("-") + f->shorthand;
      if (StartsWith(short_form, current)) out.candidates.push_back({short_form, f->usage});
    }
  }
}

}  // namespace

Completion Complete(Command& root, const Args& words) {
  Completion out;
  Args before = words;
  std::string current;
  // The last word is still being typed, so it is held back from the search and the flag parsing;
  // half a name would otherwise be judged as a finished word. No words at all count as one empty
  // word.
  if (!before.empty()) {
    current = before.back();
    before.pop_back();
  }
  FindResult found = Find(root, before);
  if (found.error) {
    // Gives 1 | 4 = 5. The second bit is needed as well, because the bash, zsh and fish scripts
    // test that one alone before falling back to file names.
    out.directive = kDirectiveError | kDirectiveNoFiles;
    return out;
  }
  const Command& cmd = *found.command;
  // SplitFlags rather than ParseFlags, so flag values and the texts bound to them stay as they
  // are.
  auto split = SplitFlags(cmd, found.rest);
  if (!split.ok()) {
    // The word under the cursor is the value of a flag: file names are the best guess.
    if (split.error().code() == ErrorCode::kMissingArgument) return out;
    out.directive = kDirectiveError | kDirectiveNoFiles;
    return out;
  }
  const ParsedWords& parsed = split.value();
  // From here on file names are off unless a branch below clears the directive again.
  out.directive = kDirectiveNoFiles;

  // After a "--" a word with a leading dash is an ordinary positional word, so it goes on to the
  // names below.
  if (StartsWith(current, "-") && !parsed.dash_seen) {
    if (current.find('=') != std::string::npos) {
      out.directive = 0;  // --flag=value
      return out;
    }
    // Reached with a bare "-" too, which lists long and short forms together.
    AddFlagCandidates(cmd, current, out);
    return out;
  }
  // Sub-command names and fixed words are offered for the first positional word; once one is
  // complete, the answer is empty with file names still off.
  if (!parsed.positional.empty()) return out;
  for (const Command* c : cmd.SortedCommands()) {
    // The help command needs its own test because IsAvailable() leaves it out.
    if ((c->IsAvailable() || c->IsHelpCommand()) && StartsWith(c->Name(), current)) {
      out.candidates.push_back({c->Name(), c->short_help});
    }
  }
  for (const std::string& v : cmd.valid_args) {
    if (StartsWith(v, current)) out.candidates.push_back({v, ""});
  }
  return out;
}

// Writes the protocol text: a candidate "--help" described as "help for x" with directive 4 gives
// "--help\thelp for x\n:4\n". The directive line is written even without candidates, so a script
// can tell whether file names are wanted.
std::string FormatCompletion(const Completion& completion) {
  std::string out;
  for (const Candidate& c : completion.candidates) {
    out += OneLine(c.name);
    const std::string description = OneLine(c.description);
    // The tab is left out with an empty description, so the line is then the bare name.
    if (!description.empty()) out += "\t" + description;
    out += "\n";
  }
  out += ":" + std::to_string(completion.directive) + "\n";
  return out;
}

// The slice of COMP_WORDS starts behind the program name and takes COMP_CWORD words, so the word
// at the cursor is sent last, even when empty. Results are cut at the first tab.
std::string BashScript(const std::string& program, bool descriptions) {
  // Bash shows plain names only, so descriptions are dropped either way.
  static constexpr std::string_view kScript = R"SCRIPT(# bash completion for @NAME@
# Load it in the current shell with:  source <(@NAME@ completion bash)

__@FUNC@_complete() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD-1]}
    COMPREPLY=()
    # "--flag=value" comes apart at the "=" of COMP_WORDBREAKS: complete file names there.
    if [[ $cur == "=" || $prev == "=" ]]; then
        compopt -o default 2>/dev/null
        return 0
    fi
    local out
    out=$("${COMP_WORDS[0]}" __complete "${COMP_WORDS[@]:1:COMP_CWORD}" 2>/dev/null) || return 0
    local line directive=0
    while IFS= read -r line; do
        case $line in
            :*) directive=${line#:} ;;
            "") ;;
            *) COMPREPLY+=("${line%%$'\t'*}") ;;
        esac
    done <<<"$out"
    if (( ${#COMPREPLY[@]} == 0 && (directive & 4) == 0 )); then
        compopt -o default 2>/dev/null
    fi
    return 0
}

complete -F __@FUNC@_complete @NAME@
)SCRIPT";
  return FillTemplate(kScript, program, descriptions);
}

// The script keeps names and descriptions in parallel arrays, adding an empty description where a
// line has none so that the indexes stay aligned. compadd inserts from `names` while showing
// `display`, whose names are padded to the longest one. The closing test lets the same text work
// both autoloaded and sourced.
std::string ZshScript(const std::string& program, bool descriptions) {
  static constexpr std::string_view kScript = R"SCRIPT(#compdef @NAME@
# zsh completion for @NAME@
# Load it with:  source <(@NAME@ completion zsh)
# or save it as _@NAME@ in a directory of $fpath before compinit runs.

_@FUNC@() {
    local out line directive=0 descriptions=@DESC@ width=0 i
    local -a names descs display
    out=$("${words[1]}" __complete "${(@)words[2,CURRENT]}" 2>/dev/null) || return 1
    for line in "${(@f)out}"; do
        case $line in
            :*) directive=${line#:} ;;
            "") ;;
            *)
                names+=("${line%%$'\t'*}")
                if [[ $line == *$'\t'* ]]; then descs+=("${line#*$'\t'}"); else descs+=(""); fi
                ;;
        esac
    done
    if (( ${#names} == 0 )); then
        (( directive & 4 )) || _files
        return 0
    fi
    if (( descriptions )); then
        for i in {1..${#names}}; do (( ${#names[i]} > width )) && width=${#names[i]}; done
        for i in {1..${#names}}; do
            if [[ -n ${descs[i]} ]]; then
                display+=("${(r:width:)names[i]}  -- ${descs[i]}")
            else
                display+=("${names[i]}")
            fi
        done
        compadd -l -d display -- "${names[@]}"
    else
        compadd -- "${names[@]}"
    fi
}

if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then
    _@FUNC@ "$@"
elif (( $+functions[compdef] )); then
    compdef _@FUNC@ @NAME@
fi
)SCRIPT";
  return FillTemplate(kScript, program, descriptions);
}

// fish reads "name\tdescription" itself, so lines pass through unchanged when descriptions are on.
// The -e line drops earlier rules before the new one is added, and -f turns off fish's own file
// names, leaving the explicit path call to offer them.
std::string FishScript(const std::string& program, bool descriptions) {
  static constexpr std::string_view kScript = R"SCRIPT(# fish completion for @NAME@
# Load it with:  @NAME@ completion fish | source

function __@FUNC@_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l out ($tokens[1] __complete $tokens[2..-1] $current 2>/dev/null)
    or return
    set -l directive 0
    set -l count 0
    for line in $out
        if string match -q -- ':*' $line
            set directive (string sub -s 2 -- $line)
        else if test -n "$line"
            set count (math $count + 1)
            if test @DESC@ -eq 1
                echo $line
            else
                string split -m 1 \t -- $line | head -n 1
            end
        end
    end
    if test $count -eq 0; and test (math "bitand($directive, 4)") -eq 0
        __fish_complete_path $current
    end
end

complete -c @NAME@ -e
complete -c @NAME@ -f -a '(__@FUNC@_complete)'
)SCRIPT";
  return FillTemplate(kScript, program, descriptions);
}

// An empty word has no element in the syntax tree, so the script appends one; otherwise the last
// finished word would be completed instead. The count test guards the slice, because the range
// 1..0 counts down in PowerShell and would pick wrong elements.
std::string PowerShellScript(const std::string& program, bool descriptions) {
  static constexpr std::string_view kScript = R"SCRIPT(# powershell completion for @NAME@
# Load it with:  @NAME@ completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -CommandName '@NAME@' -Native -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)
    $words = @()
    foreach ($element in $CommandAst.CommandElements) {
        if ($element.Extent.StartOffset -ge $CursorPosition) { break }
        $words += $element.Extent.Text
    }
    $program = $words[0]
    $request = @()
    if ($words.Count -gt 1) { $request = $words[1..($words.Count - 1)] }
    if ($WordToComplete -eq '') {
        # Older PowerShell drops empty arguments to programs; a quoted pair survives.
        if ($PSVersionTable.PSVersion -lt [version]'7.3') { $request += '""' } else { $request += '' }
    }
    $out = & $program __complete @request 2>$null
    foreach ($line in $out) {
        # The directive line is not used: with no result PowerShell offers file names itself.
        if ($line -like ':*' -or $line -eq '') { continue }
        $parts = $line -split "`t", 2
        $name = $parts[0]
        $tip = $name
        if (@DESC@ -eq 1 -and $parts.Count -gt 1) { $tip = $parts[1] }
        [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $tip)
    }
}
)SCRIPT";
  return FillTemplate(kScript, program, descriptions);
}

// Builds a parent without a handler, so calling it bare shows its help. The root's name is copied
// into the help texts here and must be set by then.
std::unique_ptr<Command> NewCompletionCommand(const Command& root) {
  const std::string name = root.Name();
  auto completion = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell",
      "Generate the autocompletion script for " + name +
          " for the specified shell.\nSee each sub-command's help for details on how to use the "
          "generated "
          "script.\n");

  // The loading text is an owned string because it is put together from the program name; the
  // shell name is a literal.
  struct Shell {
    const char* name;
    std::string how_to_load;
    std::string (*script)(const std::string&, bool);
  };
  const Shell shells[] = {
      {"bash",
       "To load completions in the current shell:\n\n\tsource <(" + name +
           " completion bash)\n\nTo load them in every new shell, save the script where bash looks "
           "for "
           "completions, for example:\n\n\t" +
           name + " completion bash > ~/.local/share/bash-completion/completions/" + name + "\n",
       &BashScript},
      {"zsh",
       "Completion must be switched on in zsh first (autoload -U compinit; compinit in "
       "~/.zshrc).\n\n"
       "To load completions in the current shell:\n\n\tsource <(" +
           name + " completion zsh)\n\nTo load them in every new shell, save the script as _" +
           name + " in a directory of $fpath, for example:\n\n\t" + name +
           " completion zsh > \"${fpath[1]}/_" + name + "\"\n",
       &ZshScript},
      {"fish",
       "To load completions in the current shell:\n\n\t" + name +
           " completion fish | source\n\nTo load them in every new shell:\n\n\t" + name +
           " completion fish > ~/.config/fish/completions/" + name + ".fish\n",
       &FishScript},
      {"powershell",
       "To load completions in the current shell:\n\n\t" + name +
           " completion powershell | Out-String | Invoke-Expression\n\nTo load them in every new "
           "shell, add that "
           "line to your PowerShell profile.\n",
       &PowerShellScript},
  };
  for (const Shell& shell : shells) {
    auto sub = std::make_unique<Command>(
        shell.name, std::string("Generate the autocompletion script for ") + shell.name,
        std::string("Generate the autocompletion script for the ") + shell.name + " shell.\n\n" +
            shell.how_to_load + "\nStart a new shell for a saved script to take effect.\n");
    sub->args = NoArgs();
    sub->AddBoolFlag("no-descriptions", '\0', "disable completion descriptions");
    // The pointer is copied out because `shells` ends with this function while the handler lives
    // on in the command.
    auto* script = shell.script;
    sub->run = [script](Command& self, const Args&) {
      // The flag is negative and the parameter positive, hence the negation.
      console::Print(script(self.Root().Name(), !self.FlagIsTrue("no-descriptions")));
    };
    completion->AddCommand(std::move(sub));
  }
  return completion;
}

std::unique_ptr<Command> NewCompleteRequestCommand(Command& root) {
  auto request = std::make_unique<Command>(kCompleteCommandName,
                                           "Print completion candidates for the shell scripts");
  request->hidden = true;
  // The words are the user's half-typed command line, not flags for this command,
  // and pressing TAB must not load or create the configuration.
  request->disable_flag_parsing = true;
  request->skip_hooks = true;
  // A line that cannot be completed is not a failure here: Complete reports it in the directive,
  // and the output is printed all the same.
  request->run = [](Command& self, const Args& args) {
    console::Print(FormatCompletion(Complete(self.Root(), args)));
  };
  return request;
}

}  // namespace brindle::cli
