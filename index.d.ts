// Types of the ZyrDataPatcher module's script API.

/** Where a build manifest or the object store lives: `url` followed by `suffix` (e.g. a query). */
export interface Location {
  url: string;
  /** Appended to every request URL; missing means "". Non-strings are turned into text. */
  suffix?: string | number;
}

/** Download tuning. Values are converted like `Math.trunc(Number(v))`; text that is not a number gives 0. */
export interface TransferOptions {
  /** Downloads kept running at once (default 20). */
  concurrentTransfers?: number | string;
  /** Download rate cap in bytes per second; 0 means no cap (default 0). */
  maximumDownloadBandwidth?: number | string;
  /** Chunk writes to the archive outstanding at once (default 4). */
  maximumTransfersInFlight?: number | string;
  /** Retries of a failed file download before the failure is final (default 5). */
  retriesPerFile?: number | string;
}

export type OptionKey = keyof TransferOptions;

export type InstallerState = 'idle' | 'installing' | 'paused' | 'canceled' | 'error';

export type StageName =
  | 'open-p4k'
  | 'retrieve-local-file-list'
  | 'retrieve-remote-file-list'
  | 'compute-file-list-difference'
  | 'update-loose-files'
  | 'update-p4k-structure'
  | 'update-files-inside-p4k'
  | 'verify'
  | 'prepare-repair';

export type StageEventName = `installer@${StageName}-start` | `installer@${StageName}-end`;

/** Bytes of the build manifest received so far and expected in total. */
export interface ManifestProgress {
  downloaded: number;
  total: number;
}

/** Files finished and to handle, bytes received and expected. */
export interface FilesProgress {
  filesDone: number;
  filesTotal: number;
  downloaded: number;
  total: number;
}

/** Entries and loose files checked, and bytes of stored data and loose files checked (deep only). */
export interface VerifyProgress {
  filesDone: number;
  filesTotal: number;
  bytesDone: number;
  bytesTotal: number;
}

/**
 * Events arrive on the script thread, in the order the job posted them. Start and end events are
 * never dropped; progress events come at most every 100 ms, and a busy script thread gets only the
 * latest figures of a stage's progress; a stage that ends well sends its final figures last,
 * before its end event. "installer@canceled" is the last event of a run that a cancel ended
 * (such a run calls no completion callback); from it on, `start` is accepted again.
 */
export type ProgressCallback = {
  (event: StageEventName | 'installer@canceled', payload: Record<string, never>): void;
  (event: 'installer@retrieve-remote-file-list-progress', payload: ManifestProgress): void;
  (
    event: 'installer@update-loose-files-progress' | 'installer@update-files-inside-p4k-progress',
    payload: FilesProgress,
  ): void;
  (event: 'installer@verify-progress', payload: VerifyProgress): void;
};

/**
 * What is wrong with an item: "incomplete" (its counter says not all of its stored bytes were
 * written), "local-record" (its local record disagrees with its central directory record),
 * "corrupt-data" (no valid stream, or bytes after it), "size", "crc32", "sha256" (decodes to
 * other content than recorded, or holds another number of stored bytes), "unreadable"; for loose
 * files "missing", "not-a-file" (a directory), "sha256", "unreadable".
 */
export type VerifyProblem =
  | 'incomplete'
  | 'local-record'
  | 'corrupt-data'
  | 'size'
  | 'crc32'
  | 'sha256'
  | 'unreadable'
  | 'missing'
  | 'not-a-file';

export interface VerifyFinding {
  /** The entry's name in the archive, or the loose file's path as the loose-file list has it. */
  path: string;
  problem: VerifyProblem;
  /** What was found, for people. */
  detail: string;
}

/**
 * Not a finding: an entry stored with a compression method this module cannot decode (neither
 * stored, 0, nor deflate, 8, nor zstd, 100) checks out as far as it can be checked, its size, and
 * its content cannot be checked. Deep verify only.
 */
export interface VerifyNote {
  path: string;
  note: 'not-checkable';
  /** The method, for people. */
  detail: string;
}

/**
 * What a verify found. Entries are checked against their own central directory records (sizes,
 * CRC-32 and SHA-256 of the content, which is also the object's name); loose files against the
 * digest of their line in ".LooseFiles.txt", which records no size. No build manifest is read.
 */
/**
 * An update that did not complete, from the hidden record ".UpdateState" beside the archive: the
 * last run that changed the installation stopped (cancelled, failed, killed) before it was done,
 * so that entries and loose files may be part of one build and part of another. It stays until
 * a run towards that build, or another, completes.
 */
export interface UpdateFinding {
  problem: 'incomplete-update';
  /**
   * The build that run was bringing the installation to: the SHA-256 of its manifest's bytes in 64
   * upper-case hex digits. null when the record cannot be read (then whether it completed is not
   * known, and this finding stands for it).
   */
  build: string | null;
  /** What was found, for people. */
  detail: string;
}

export interface VerifyReport {
  deep: boolean;
  /** The archive loads, nothing is bad, and no update is left incomplete. */
  clean: boolean;
  /** False when "Data.p4k" is missing or cannot be loaded; no entry was checked then. */
  archiveLoads: boolean;
  /** Why it does not load; "" when it does. */
  archiveError: string;
  entriesChecked: number;
  /** Listed paths checked (a path listed twice counts once, by its first line). */
  looseFilesChecked: number;
  /** Bytes read from the archive and the loose files. */
  bytesChecked: number;
  /** One per damaged item, by its first problem, sorted by path. */
  badEntries: VerifyFinding[];
  badLooseFiles: VerifyFinding[];
  /** Entries whose content cannot be checked, sorted by path; they leave the report clean. */
  notes: VerifyNote[];
  /** A finding of the installation as a whole; null when the last update completed. */
  incompleteUpdate: UpdateFinding | null;
}

export interface RepairReport {
  /** The deep verify the repair started with: what it repaired. */
  verify: VerifyReport;
  /**
   * Where an archive that did not load now lies ("Data.p4k.damaged", ".damaged.2", ...): it was
   * renamed, not deleted, and installed afresh. null when the archive loaded (or there was none).
   */
  archiveSetAside: string | null;
}

export interface VerifyOptions {
  /**
   * false (the default): records only, reading a sector or so per entry: the archive loads, every
   * entry's counter equals its compressed size, its local record agrees with its central record,
   * and every listed loose file is there. true: also every byte, on all processors: each entry's
   * stored data decodes to its recorded size, CRC-32 and SHA-256, each listed loose file hashes
   * to its digest.
   */
  deep?: boolean;
}

/**
 * What ended a failed run, stable across messages: the network ("ERR_NETWORK"; "ERR_TLS" when the
 * secure connection failed), a full volume, the installation held by another update or program,
 * a manifest or an archive that does not parse, content that never arrived right after its
 * retries ("ERR_INTEGRITY"), another system failure ("ERR_IO"), or a fault of this module.
 */
export type FailureCode =
  | 'ERR_NETWORK'
  | 'ERR_TLS'
  | 'ERR_DISK_FULL'
  | 'ERR_IN_USE'
  | 'ERR_CORRUPT_MANIFEST'
  | 'ERR_CORRUPT_ARCHIVE'
  | 'ERR_INTEGRITY'
  | 'ERR_IO'
  | 'ERR_INTERNAL';

/** The error a completion callback receives when a run failed. */
export interface RunFailure extends TypeError {
  code: FailureCode;
}

/**
 * Called once when a run ends: `(undefined, {})` after an update, `(undefined, VerifyReport)`
 * after a verify, `(undefined, RepairReport)` after a repair; `(RunFailure)` on failure (message
 * "DISK IS FULL" when the archive could not grow). Not called when the run was cancelled: the
 * progress callback then receives "installer@canceled".
 */
export type CompletionCallback = (
  error: RunFailure | undefined,
  result?: Record<string, never> | VerifyReport | RepairReport,
) => void;

export interface Installer {
  /**
   * Starts an update on a thread of its own; the state becomes "installing" at once (it stays
   * "canceled" when a cancel was given since the last run, and that run then ends cancelled).
   * Throws an Error "Installer is already running" while a run is active; a new run may be
   * started from the completion callback or from the "installer@canceled" event.
   */
  start(): void;
  /**
   * Checks the installation on a thread of its own, as a run of this Installer (methods of the
   * Installer rather than module functions: it holds what a repair's update needs, keeps one run
   * at a time, and has the thread, the events, cancel and the completion a long check needs).
   * The archive is opened under the lock an update takes and nothing is created or changed; a run
   * fails with an "IO ERROR" TypeError naming the sharing violation while an update (of any
   * Installer or process) holds the archive; the manifest and the object store are not used.
   * Events: "installer@verify-start", "-progress",
   * "-end"; the result reaches the completion callback. The state becomes "installing", as for
   * `start`; only a cancel is taken. Throws a TypeError "Verify options must be an object" or
   * "Verify option \"deep\" must be a boolean", and like `start` while a run is active.
   */
  verify(options?: VerifyOptions | null): void;
  /**
   * A deep verify, then ("installer@prepare-repair-start"/"-end") the bad entries' counters are set
   * to 0 in the archive and the bad loose files leave ".LooseFiles.txt", or an archive that does
   * not load is renamed out of the way; then an update like `start`'s, which fetches exactly
   * those (nothing else when the manifest is the installation's build); an incomplete update the
   * verify found is finished by it, as by any update that completes. Then a second verify stage
   * ("installer@verify-start"/"-end" again) checks deep exactly the items the first one found
   * (every entry of an archive that did not load). The run completes only when each of them now
   * checks out; otherwise it fails with a "P4K ERROR: Repaired archive entry does not check out:
   * <path> (...)" or "... Repaired loose file ..." TypeError naming the first that does not. The
   * archive stays locked from the verify to the end of the update. Throws like `start`.
   */
  repair(): void;
  /** Replaces the progress callback; anything that is not a function removes it. */
  setProgressCallback(callback: ProgressCallback | null | undefined): void;
  /**
   * Asks the running run (or, while none runs, the next one) to stop; the state becomes
   * "canceled". The manifest download and the download loops take it; a run that has nothing
   * left that takes it completes normally. Commands a run leaves unread end with it.
   */
  cancel(): void;
  /** "idle" before the first run and after one that succeeded (also inside its completion callback). */
  getState(): InstallerState;
  /** Only while installing: the downloads stop starting new transfers. */
  pause(): void;
  /** Only while paused. */
  resume(): void;
  /** Changes a download option of the running job; unknown keys are ignored. */
  setOption(key: OptionKey | string, value?: number | string): void;
}

export type InstallerArguments = [
  /** The directory that holds "Data.p4k"; numbers and objects are turned into text. */
  installationPath: string | number | { toString(): string },
  manifest: Location,
  objectStore: Location,
  /** Anything that is not an object (null, say) means the defaults. */
  options: TransferOptions | null | undefined,
  callback: CompletionCallback,
];

export interface InstallerConstructor {
  /**
   * Throws ReferenceError "Installation path cannot be empty", "Installation path must not
   * contain a NUL character", "Manifest URL cannot be empty", "Manifest URL must not contain a
   * NUL character" (url or suffix), "Object Store URL cannot be empty", "Object Store URL must not
   * contain a NUL character", "Callback parameter cannot be empty" or "Callback parameter must be
   * a function"; the first failing check, in that order, decides. "Manifest URL cannot be empty"
   * (and "Object Store URL cannot be empty" alike) means: the location is null or undefined, has
   * no `url` property (or `url` is undefined), or reading it throws; an empty text is taken.
   */
  new (...args: InstallerArguments): Installer;
  /** The same without `new`. */
  (...args: InstallerArguments): Installer;
  readonly prototype: Installer;
}

export const Installer: InstallerConstructor;

/**
 * Creates the directory `path` and every missing directory above it, each open to every user
 * (anyone may list, enter, create and delete in it, whatever the process's umask or a parent's
 * default ACL would allow). `path` is turned into text and must be absolute. Returns undefined
 * when the directories were made, and also for failures it does not report (access denied, a
 * read-only volume). Throws ReferenceError
 * "ERR_DIRECTORY_NOT_SPECIFIED:Destination directory must be specified" (empty text),
 * "ERR_BAD_PATHNAME:Bad path name" (a relative path, or one with a NUL character),
 * "ERR_PATHNAME_TOO_LONG:Path too long" (the path or a component too long; nothing is made),
 * "ERR_PATHNAME_NOT_FOUND:Path not found" (a file is in the way of a directory to make) or
 * "ERR_ALREADY_EXISTS:Directory already exists" (`path` exists, as a directory or a file).
 */
export function createInstallationDirectory(path: string | number | { toString(): string }): void;

/** `{ error: false, error_message: "" }` on success. */
export interface SparseFileResult {
  error: boolean;
  /**
   * "ERR_INTERNAL:GetVolumePathName failed" (the directory to hold the file is missing),
   * "ERR_INTERNAL:CreateFile failed", "ERR_INTERNAL:resize_file failed" (beyond what the file
   * system allows; the file stays, empty) or "ERR_INTERNAL:DeviceIoControl failed".
   */
  error_message: string;
}

/**
 * Creates the file `path` (an existing one is replaced) with `size` bytes that read as zeros:
 * without any space taken where the volume keeps sparse files, at its full size where it does
 * not (FAT). `size` is converted like `Number(size)`, truncated toward zero and taken modulo
 * 2^64 (NaN and the infinities give 0, -1 the largest size). Never throws for system failures.
 */
export function createEmptySparseFile(
  path: string | number | { toString(): string },
  size: number | string,
): SparseFileResult;

/** The package version (package.json). */
export const version: string;
