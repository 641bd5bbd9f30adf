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
  | 'update-files-inside-p4k';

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

/**
 * Events arrive on the script thread. The module keeps only the latest undelivered event, so a
 * busy script thread may miss some; progress events come at most every 100 ms.
 */
export type ProgressCallback = {
  (event: StageEventName, payload: Record<string, never>): void;
  (event: 'installer@retrieve-remote-file-list-progress', payload: ManifestProgress): void;
  (
    event: 'installer@update-loose-files-progress' | 'installer@update-files-inside-p4k-progress',
    payload: FilesProgress,
  ): void;
};

/**
 * Called once when a run ends: `(undefined, {})` on success, `(TypeError)` on failure (message
 * "DISK IS FULL" when the archive could not grow). Not called when the run was cancelled.
 */
export type CompletionCallback = (error: TypeError | undefined, result?: Record<string, never>) => void;

export interface Installer {
  /**
   * Starts an update on a worker thread. Throws an Error "Installer is already running" while a
   * run is active; a new run may be started from the completion callback.
   */
  start(): void;
  /** Replaces the progress callback; anything that is not a function removes it. */
  setProgressCallback(callback: ProgressCallback | null | undefined): void;
  /** Asks the running (or next) download loop to stop; the state becomes "canceled". */
  cancel(): void;
  getState(): InstallerState;
  /** Only while installing: the downloads stop starting new transfers. */
  pause(): void;
  /** Only while paused. */
  resume(): void;
  /** Changes a download option of the running job; unknown keys are ignored. */
  setOption(key: OptionKey | string, value?: number | string): void;
}

export type InstallerArguments = [
  installationPath: string,
  manifest: Location,
  objectStore: Location,
  options: TransferOptions | undefined,
  callback: CompletionCallback,
];

export interface InstallerConstructor {
  /**
   * Throws ReferenceError "Manifest URL cannot be empty", "Object Store URL cannot be empty",
   * "Callback parameter cannot be empty" or "Callback parameter must be a function".
   */
  new (...args: InstallerArguments): Installer;
  /** The same without `new`. */
  (...args: InstallerArguments): Installer;
  readonly prototype: Installer;
}

export const Installer: InstallerConstructor;

/**
 * Creates a directory (and missing parents) that every user may write. Throws a ReferenceError
 * whose message is a code, a colon and a text, e.g. "ERR_ALREADY_EXISTS:Directory already exists".
 */
export function createInstallationDirectory(path: string): void;

export interface SparseFileResult {
  error: boolean;
  /** "" on success, else a code, a colon and a text, e.g. "ERR_INTERNAL:CreateFile failed". */
  error_message: string;
}

/** Creates (or replaces) a file of `size` bytes that takes no disk space where the volume allows. */
export function createEmptySparseFile(path: string, size: number): SparseFileResult;
