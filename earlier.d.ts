// Types of the earlier build of the ZyrDataPatcher module (require('zyr-data-patcher/earlier')):
// one function, install, in place of the Installer class.

import type { RunFailure } from './index.js';

/** The installation to bring up to date. Values are turned into text as `String(v)` does. */
export interface Installation {
  /** Read and kept; not used. */
  id?: unknown;
  /** Read and kept; not used. */
  name?: unknown;
  /** The directory that holds "Data.p4k" (created when missing); not empty, no NUL character. */
  installationPath: string;
}

/**
 * Where the build comes from. The manifest is fetched from `url`, "/" unless `url` ends with one,
 * and `manifestId`, with every letter of the whole URL in upper case and nothing appended; the
 * objects from `${url}/<SHA-256 in upper-case hex>`, `url` as given.
 */
export interface Store {
  url: string;
  manifestId: string;
}

/** Another local archive, `${path}/${filename}`, that entries may be copied from. */
export interface ExtraStore {
  path: string;
  filename: string;
}

export interface InstallOptions {
  /** Kept with the call and never called: this build reports no progress. */
  progressCallback?: (...args: unknown[]) => void;
  /**
   * Archives whose entries with the build's content are copied instead of downloaded, in this
   * order; one that is missing, unreadable, not an archive or locked by an update is skipped.
   */
  extraStores?: ExtraStore[] | null;
}

/**
 * Called once, on the thread that called install, after install has returned: (undefined, 10)
 * when the installation is up to date; (TypeError, undefined) when the arguments were refused or
 * the job failed, its message the failure's text ("unknown exception" when there is none). A
 * failed job's error carries its `code`; a refused argument's has none.
 */
export type InstallCallback = (error: RunFailure | TypeError | undefined, result?: 10) => void;

/**
 * Brings the installation up to date and returns at once. Calls made while one runs wait for it,
 * in call order. Throws a TypeError "Callback parameter must be a function" when callback is not
 * one; every other refusal goes to the callback.
 */
export function install(
  installation: Installation,
  store: Store,
  options: InstallOptions | null | undefined,
  callback: InstallCallback,
): void;

/** The package version (package.json). */
export const version: string;
