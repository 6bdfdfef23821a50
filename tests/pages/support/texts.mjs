// The page's own texts, written out here rather than imported, so that a changed word
// in a module shows up as a failing test.
export const UNREACHABLE = "Could not reach the server.";
export const UNREACHABLE_STARTED =
  "The server started, but the admin screen can't reach it. Another program may be answering on its port. The server's own log below may look normal.";
export const FOREIGN_PORT =
  "Something is answering on the server's port, but it isn't the shop server. Another program has taken the port. The server's own log below may look normal.";
export const FOREIGN_SERVER = "Something answered at the server address, but it isn't the shop server.";
export const CRASH_LOOP = "The server keeps stopping. Call Velm for help.";
export const RECOVERY_NEEDS_ADMIN = "The server is in recovery mode. It needs attention on the admin terminal.";
export const RETRY_MANUAL = 'Use "Retry now" to try again.';
export const RETRY_STOPPED = 'Stopped retrying. Use "Retry now" to try again.';
export const OUTPUT_EMPTY = "No server output yet.";
export const OUTPUT_FAILED = "Could not read the server output log.";
export const URL_EMPTY = "Enter a server URL first.";
export const URL_MALFORMED = "Enter a full URL like http://192.168.1.50:4200";
export const SAVE_FAILED = "Could not save the server address.";
export const DIAGNOSTICS_FAILED = "Could not save diagnostics.";
export const PORT_UNFILTERED =
  "The server's port is protected without its content filter, which could not be built; the shell's log says why.";
